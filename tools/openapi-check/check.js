#!/usr/bin/env node
// node check.js RECORDING... (files or directories of fakehub's .jsonl
// recordings): checks every recorded REST request and answer against
// GitHub's description of api.github.com, and every operation used against
// GitHub Enterprise Server 3.17's (the operation exists there and takes the
// request's parameters). Prints each mismatch once, with how often and
// where it was seen, and a count by kind; exits 1 on any mismatch.
'use strict';

const fs = require('node:fs');
const path = require('node:path');
const { Description } = require('./lib/description');
const { checkRecord } = require('./lib/conformance');

const CLOUD = 'api.github.com';
const SERVER = 'ghes-3.17';

function recordings(args) {
  const files = [];
  for (const arg of args) {
    // A directory no fake wrote to: the tests that ran started none.
    if (!fs.existsSync(arg)) continue;
    if (fs.statSync(arg).isDirectory()) {
      for (const f of fs.readdirSync(arg).sort()) if (f.endsWith('.jsonl')) files.push(path.join(arg, f));
    } else {
      files.push(arg);
    }
  }
  return files;
}

// The test a recording's process ran, from its command line.
function testOf(process) {
  const filter = /--gtest_filter=(\S+)/.exec(process || '');
  return filter ? filter[1] : process || '?';
}

function main(args) {
  if (args.length === 0) {
    console.error('usage: check.js RECORDING...');
    return 2;
  }
  const cloud = new Description(CLOUD);
  const server = new Description(SERVER);
  const found = new Map();
  const used = new Set();
  let requests = 0;
  const files = recordings(args);
  for (const file of files) {
    const lines = fs.readFileSync(file, 'utf8').split('\n');
    let test = '?';
    lines.forEach((line, i) => {
      if (!line.trim()) return;
      const rec = JSON.parse(line);
      if ('process' in rec) {
        test = testOf(rec.process);
        return;
      }
      ++requests;
      const at = `${path.basename(file)}:${i + 1} (${test})`;
      const cloudResult = checkRecord(cloud, rec);
      const all = cloudResult.mismatches.map((m) => ({ ...m, description: CLOUD }));
      if (cloudResult.operation) {
        used.add(`${cloudResult.operation.method} ${cloudResult.operation.template}`);
        const serverResult = checkRecord(server, rec, { answers: false });
        for (const m of serverResult.mismatches) {
          // A request the cloud refuses too is reported once, there.
          if (!all.some((c) => c.field === m.field && c.problem === m.problem)) all.push({ ...m, kind: `server-${m.kind}`, description: SERVER });
        }
      }
      for (const m of all) {
        const key = [m.description, m.kind, m.operation, m.field, m.problem].join('\u0000');
        if (!found.has(key)) found.set(key, { ...m, count: 0, at });
        found.get(key).count++;
      }
    });
  }
  const mismatches = [...found.values()].sort((a, b) => (a.kind + a.operation + a.field).localeCompare(b.kind + b.operation + b.field));
  for (const m of mismatches) {
    console.log(`${m.description}: ${m.operation}: ${m.field}: ${m.problem} [${m.count}x, first at ${m.at}]`);
  }
  const kinds = {};
  for (const m of mismatches) kinds[m.kind] = (kinds[m.kind] || 0) + 1;
  const summary = Object.entries(kinds).map(([k, n]) => `${n} ${k}`).join(', ');
  console.log(`openapi-check: ${requests} REST requests in ${files.length} recordings, ${used.size} operations; ` +
    `${mismatches.length} mismatches${summary ? ` (${summary})` : ''}`);
  return mismatches.length ? 1 : 0;
}

process.exitCode = main(process.argv.slice(2));
