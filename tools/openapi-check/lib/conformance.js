// Checks one recorded request and its answer against a REST description:
// the operation (path template and method), its parameters and values, the
// headers GitHub asks for, the answer's status and its body against the
// operation's response schema. Each mismatch names its operation, the field
// and what was wrong.
'use strict';

// The API version GitHub's REST API serves (its "API versions" page); the
// description itself names none.
const API_VERSIONS = ['2022-11-28'];
// Media types every operation answers in JSON.
const JSON_MEDIA = ['application/vnd.github+json', 'application/vnd.github.v3+json', 'application/json'];
const MAX_PER_PAGE = 100; // per_page's description: "max 100"
// A moved repository's 301 points at /repositories/{id}, which GitHub's
// docs on redirects name but the description leaves out: it serves what
// repos/get serves.
const ALIASES = [{ pattern: /^\/repositories\/\d+$/, template: '/repos/{owner}/{repo}', values: {} }];

// Answers GitHub gives to any operation, documented in its guides rather
// than per operation: conditional requests, authentication, rate limits
// (primary and secondary), a permission an App's token lacks, the cap on
// paginated results, and outages (only as a test scripts them).
function crossCutting(rec, operation) {
  const remaining = rec.answer_headers['x-ratelimit-remaining'];
  const message = rec.body && rec.body.json && rec.body.json.message;
  if (rec.status === 304) return rec.headers['if-none-match'] !== undefined;
  if (rec.status === 401) return true;
  if (rec.status === 403 && message === 'Resource not accessible by integration') return true;
  if (rec.status === 403 || rec.status === 429)
    return remaining === '0' || rec.answer_headers['retry-after'] !== undefined || /rate limit/i.test(message || '');
  if (rec.status === 422)
    return operation.parameters.some((p) => p.name === 'page') && /^Only the first \d+ results are available/.test(message || '');
  return rec.status >= 500 && rec.scripted;
}

function typed(schema, value) {
  const type = schema && schema.type;
  if ((type === 'integer' || type === 'number') && /^-?\d+(\.\d+)?$/.test(value)) return Number(value);
  if (type === 'boolean' && (value === 'true' || value === 'false')) return value === 'true';
  if (type === 'array') return value.split(',');
  return value;
}

function describeErrors(errors) {
  return errors.map((e) => `${e.message}${e.params && e.params.allowedValues ? ` (${e.params.allowedValues.join(', ')})` : ''}`).join('; ');
}

// The body's field an error is about: array indices folded, so that one
// fault of every item is one mismatch.
function field(error) {
  const at = error.instancePath.replace(/\/\d+(?=\/|$)/g, '/[]') || '/';
  if (error.keyword === 'required') return `${at === '/' ? '' : at}/${error.params.missingProperty}`;
  if (error.keyword === 'additionalProperties') return `${at === '/' ? '' : at}/${error.params.additionalProperty}`;
  return at;
}

// The kind of a body error: a required field left out, or a field of the
// wrong type or value.
function bodyKind(error) {
  if (error.keyword === 'required') return 'body-missing-field';
  return 'body-wrong-value';
}

// Ajv reports the errors of every branch of a oneOf or anyOf beside the
// keyword's own error, which says enough: the body matched no branch.
function relevant(errors) {
  const branches = errors.filter((e) => e.keyword === 'oneOf' || e.keyword === 'anyOf').map((e) => e.schemaPath + '/');
  return errors.filter((e) => !branches.some((b) => e.schemaPath.startsWith(b)));
}

function checkRequest(desc, rec, mismatches) {
  const where = `${rec.method} ${rec.path}`;
  let matched = desc.match(rec.path);
  if (!matched) {
    const alias = ALIASES.find((a) => a.pattern.test(rec.path));
    if (alias) matched = { template: alias.template, values: alias.values };
  }
  if (!matched) {
    mismatches.push({ kind: 'path', operation: where, field: 'path', problem: 'no operation of the description has this path' });
    return null;
  }
  const operation = desc.operation(rec.method, matched.template);
  if (!operation) {
    mismatches.push({ kind: 'method', operation: `${rec.method} ${matched.template}`, field: 'method', problem: `not documented for this path (documented: ${desc.methods(matched.template).join(', ')})` });
    return null;
  }
  const name = operation.id;
  if (operation.op.deprecated) mismatches.push({ kind: 'deprecated', operation: name, field: 'operation', problem: 'the operation is deprecated' });
  const check = (param, value) => {
    const v = desc.validator(param.place);
    if (!v(typed(param.schema, value))) {
      mismatches.push({ kind: 'parameter', operation: name, field: `${param.in} parameter ${param.name}`, problem: `value "${value}": ${describeErrors(v.errors)}` });
    }
  };
  for (const [key, value] of Object.entries(matched.values)) {
    const param = operation.parameters.find((p) => p.in === 'path' && p.name === key);
    if (param) check(param, value);
  }
  const seen = new Set();
  for (const [key, value] of rec.query) {
    const param = operation.parameters.find((p) => p.in === 'query' && p.name === key);
    if (!param) {
      mismatches.push({ kind: 'parameter', operation: name, field: `query parameter ${key}`, problem: 'not a parameter of the operation' });
      continue;
    }
    if (seen.has(key)) mismatches.push({ kind: 'parameter', operation: name, field: `query parameter ${key}`, problem: 'given more than once' });
    seen.add(key);
    check(param, value);
    if (key === 'per_page' && Number(value) > MAX_PER_PAGE) {
      mismatches.push({ kind: 'parameter', operation: name, field: 'query parameter per_page', problem: `value "${value}": over the maximum of ${MAX_PER_PAGE}` });
    }
  }
  for (const param of operation.parameters) {
    if (param.in === 'query' && param.required && !seen.has(param.name)) {
      mismatches.push({ kind: 'parameter', operation: name, field: `query parameter ${param.name}`, problem: 'required but not given' });
    }
  }
  const version = rec.headers['x-github-api-version'];
  if (version === undefined) {
    mismatches.push({ kind: 'header', operation: name, field: 'header X-GitHub-Api-Version', problem: 'not sent' });
  } else if (!API_VERSIONS.includes(version)) {
    mismatches.push({ kind: 'header', operation: name, field: 'header X-GitHub-Api-Version', problem: `"${version}" is not a version GitHub serves (${API_VERSIONS.join(', ')})` });
  }
  const accept = rec.headers.accept;
  // The media types the operation names besides JSON (an asset's content,
  // a raw file) are those its documentation mentions.
  const named = new Set([...JSON_MEDIA, ...((operation.op.description || '').match(/application\/[\w.+-]+\w/g) || [])]);
  for (const r of Object.values(operation.op.responses)) for (const t of Object.keys((r && r.content) || {})) named.add(t);
  if (accept === undefined) {
    mismatches.push({ kind: 'header', operation: name, field: 'header Accept', problem: 'not sent' });
  } else if (!accept.split(',').map((t) => t.split(';')[0].trim()).every((t) => named.has(t))) {
    mismatches.push({ kind: 'header', operation: name, field: 'header Accept', problem: `"${accept}" is not a media type the operation serves (${[...named].join(', ')})` });
  }
  return operation;
}

function checkAnswer(desc, rec, operation, mismatches) {
  const name = operation.id;
  const documented = desc.response(operation, rec.status);
  if (!documented && !crossCutting(rec, operation)) {
    mismatches.push({ kind: 'status', operation: name, field: 'status', problem: `${rec.status} is not a documented answer (documented: ${Object.keys(operation.op.responses).join(', ')})` });
    return;
  }
  if (rec.status >= 500) return; // an outage's body is whatever the outage gave
  let place = documented ? desc.responseSchemaPlace(operation, rec.status, rec.headers.accept) : null;
  if (!documented && rec.status !== 304) place = ['components', 'schemas', 'basic-error'];
  if (!place) {
    if (rec.body !== null && documented && !documented.content) {
      mismatches.push({ kind: 'body-wrong-value', operation: name, field: `${rec.status} body`, problem: 'a body where the description documents none' });
    }
    return;
  }
  if (!rec.body || !('json' in rec.body)) {
    mismatches.push({ kind: 'body-wrong-value', operation: name, field: `${rec.status} body`, problem: 'not JSON where the description documents JSON' });
    return;
  }
  const v = desc.validator(place);
  if (v(rec.body.json)) return;
  const seen = new Set();
  for (const e of relevant(v.errors)) {
    const f = `${rec.status} body ${field(e)}`;
    const problem = e.keyword === 'required' ? 'a required field is missing' : `${e.message}${e.params && e.params.allowedValues ? ` (${e.params.allowedValues.join(', ')})` : ''}`;
    if (seen.has(f + problem)) continue;
    seen.add(f + problem);
    mismatches.push({ kind: bodyKind(e), operation: name, field: f, problem });
  }
}

// The mismatches of one record against desc; answers is false where only
// the request is checked (another description than the one the fake
// imitates).
function checkRecord(desc, rec, { answers = true } = {}) {
  const mismatches = [];
  const operation = checkRequest(desc, rec, mismatches);
  if (operation && answers) checkAnswer(desc, rec, operation, mismatches);
  return { operation, mismatches };
}

module.exports = { checkRecord };
