// The checker refuses what GitHub's description does not allow, and
// passes what it does: recordings written here, checked by check.js.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawnSync } = require('node:child_process');

const BASE = 'http://127.0.0.1:1';
const HEADERS = { accept: 'application/vnd.github+json', 'x-github-api-version': '2022-11-28' };

function label(overrides = {}) {
  return {
    id: 7, node_id: 'MDU6TGFiZWw3', url: `${BASE}/repos/o/r/labels/bug`, name: 'bug', color: 'd73a4a',
    description: null, default: false, archived_at: null, archived_by: null, ...overrides,
  };
}

// A recorded request and answer: the labels of o/r, as GitHub answers it.
function record(overrides = {}) {
  return {
    method: 'GET', path: '/repos/o/r/labels', query: [['per_page', '100']], headers: HEADERS,
    request_body: null, status: 200, answer_headers: {}, body: { json: [label()] }, scripted: false, ...overrides,
  };
}

function check(...records) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'openapi-check-'));
  try {
    const lines = [{ process: 'stw_e2e_test --gtest_filter=Case.Name' }, ...records].map((r) => JSON.stringify(r));
    fs.writeFileSync(path.join(dir, 'fakehub-1-1-1.jsonl'), lines.join('\n') + '\n');
    const run = spawnSync(process.execPath, [path.join(__dirname, 'check.js'), dir], { encoding: 'utf8' });
    return { status: run.status, out: run.stdout + run.stderr };
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

test('what the description allows passes', () => {
  const notModified = record({ status: 304, headers: { ...HEADERS, 'if-none-match': 'W/"1"' }, body: null });
  const limited = record({ status: 403, answer_headers: { 'x-ratelimit-remaining': '0' }, body: { json: { message: 'API rate limit exceeded' } } });
  const { status, out } = check(record(), notModified, limited);
  assert.strictEqual(status, 0, out);
  assert.match(out, /3 REST requests in 1 recordings, 1 operations; 0 mismatches/);
});

const refused = [
  ['a field of the wrong type', record({ body: { json: [label({ id: 'seven' })] } }),
    /issues\/list-labels-for-repo: 200 body \/\[\]\/id: must be integer/],
  ['a required field left out', record({ body: { json: [(({ node_id, ...rest }) => rest)(label())] } }),
    /issues\/list-labels-for-repo: 200 body \/\[\]\/node_id: a required field is missing .*Case\.Name/],
  ['an unknown parameter', record({ query: [['colour', 'red']] }),
    /issues\/list-labels-for-repo: query parameter colour: not a parameter of the operation/],
  ['a page larger than GitHub serves', record({ query: [['per_page', '101']] }),
    /query parameter per_page: value "101": over the maximum of 100/],
  ['a value outside the enum', record({ path: '/repos/o/r/issues', query: [['state', 'gone']], body: { json: [] } }),
    /issues\/list-for-repo: query parameter state: value "gone": must be equal to one of the allowed values \(open, closed, all\)/],
  ['an undocumented status', record({ status: 418, body: { json: { message: 'teapot' } } }),
    /issues\/list-labels-for-repo: status: 418 is not a documented answer \(documented: 200, 404\)/],
  ['an unknown path', record({ path: '/repos/o/r/nothing/here' }),
    /GET \/repos\/o\/r\/nothing\/here: path: no operation of the description has this path/],
  ['a method the path does not take', record({ method: 'DELETE', path: '/repos/o/r/releases' }),
    /DELETE \/repos\/\{owner\}\/\{repo\}\/releases: method: not documented for this path \(documented: GET, POST\)/],
  ['an API version GitHub does not serve', record({ headers: { ...HEADERS, 'x-github-api-version': '2019-01-01' } }),
    /header X-GitHub-Api-Version: "2019-01-01" is not a version GitHub serves/],
  ['an operation GitHub Enterprise Server 3.17 lacks', record({ path: '/classrooms', query: [], body: { json: [] } }),
    /ghes-3.17: GET \/classrooms: path: no operation of the description has this path/],
];

for (const [name, rec, expected] of refused) {
  test(`refused: ${name}`, () => {
    const { status, out } = check(rec);
    assert.strictEqual(status, 1, out);
    assert.match(out, expected);
  });
}
