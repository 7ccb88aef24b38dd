// One of GitHub's REST descriptions from @octokit/openapi: its operations by
// method and path template, and validators for their response schemas.
'use strict';

const path = require('node:path');
const Ajv = require('ajv');
const addFormats = require('ajv-formats');

const GENERATED = path.join(path.dirname(require.resolve('@octokit/openapi/package.json')), 'generated');
const METHODS = ['get', 'put', 'post', 'delete', 'options', 'head', 'patch', 'trace'];

// A local reference (#/components/...) of the description, resolved.
function resolve(doc, node) {
  while (node && node.$ref) {
    node = node.$ref.slice(2).split('/').reduce((at, part) => at[part.replace(/~1/g, '/').replace(/~0/g, '~')], doc);
  }
  return node;
}

// OpenAPI 3.0's discriminator as JSON Schema says it: the property names
// the one branch of the oneOf the object must match.
function discriminated(schema) {
  const { propertyName, mapping } = schema.discriminator;
  const { oneOf, discriminator, ...rest } = schema;
  return {
    ...rest,
    required: [...(rest.required || []), propertyName],
    properties: { ...(rest.properties || {}), [propertyName]: { enum: Object.keys(mapping) } },
    allOf: Object.entries(mapping).map(([value, $ref]) => ({
      if: { properties: { [propertyName]: { const: value } } },
      then: { $ref },
    })),
  };
}

// OpenAPI 3.0's "nullable: true" as JSON Schema says it: null is a value
// too. Examples are data, not schemas, and are left alone.
function jsonSchema(node) {
  if (Array.isArray(node)) return node.map(jsonSchema);
  if (!node || typeof node !== 'object') return node;
  const out = {};
  for (const [key, value] of Object.entries(node)) {
    if (key === 'example' || key === 'examples') continue;
    out[key] = jsonSchema(value);
  }
  if (out.discriminator && out.discriminator.mapping && out.oneOf) return discriminated(out);
  if (out.nullable !== true) return out;
  delete out.nullable;
  if (typeof out.type === 'string') {
    out.type = [out.type, 'null'];
    if (out.enum && !out.enum.includes(null)) out.enum = [...out.enum, null];
    return out;
  }
  return { anyOf: [{ type: 'null' }, out] };
}

function pointer(parts) {
  return '#/' + parts.map((p) => String(p).replace(/~/g, '~0').replace(/\//g, '~1')).join('/');
}

class Description {
  // name: a file of the package's generated/ folder without .json, as
  // "api.github.com" or "ghes-3.17".
  constructor(name) {
    this.name = name;
    this.doc = require(path.join(GENERATED, `${name}.json`));
    this.id = `https://openapi.invalid/${name}`;
    this.ajv = new Ajv({ allErrors: true, strict: false, validateSchema: false });
    addFormats(this.ajv);
    this.ajv.addSchema({ $id: this.id, ...jsonSchema({ paths: this.doc.paths, components: this.doc.components }) });
    this.validators = new Map();
    // Templates with more literal segments first, so that
    // /repos/{owner}/{repo}/releases/latest wins over .../{release_id}.
    this.templates = Object.keys(this.doc.paths)
      .map((template) => {
        const segments = template.split('/').slice(1);
        return { template, segments, literals: segments.filter((s) => !s.startsWith('{')).length };
      })
      .sort((a, b) => b.literals - a.literals);
  }

  // The path template that path fills and the values of its parameters;
  // null when none does.
  match(urlPath) {
    const parts = urlPath.split('/').slice(1);
    for (const { template, segments } of this.templates) {
      if (segments.length !== parts.length) continue;
      const values = {};
      let ok = true;
      for (let i = 0; i < segments.length && ok; i++) {
        const s = segments[i];
        const param = /^\{(.+)\}$/.exec(s);
        if (param) values[param[1]] = parts[i]; // the path is recorded decoded
        else ok = s === parts[i];
      }
      if (ok && parts.every((p) => p !== '')) return { template, values };
    }
    return null;
  }

  // The operation of method on template, with its parameters resolved.
  operation(method, template) {
    const item = this.doc.paths[template];
    const op = item && item[method.toLowerCase()];
    if (!op) return null;
    // Each parameter with the place of its schema, for validator().
    const placed = (list, at) =>
      (list || []).map((p, i) => {
        const place = p.$ref ? p.$ref.slice(2).split('/').map((x) => x.replace(/~1/g, '/').replace(/~0/g, '~')) : [...at, i];
        return { ...resolve(this.doc, p), place: [...place, 'schema'] };
      });
    const parameters = [
      ...placed(item.parameters, ['paths', template, 'parameters']),
      ...placed(op.parameters, ['paths', template, method.toLowerCase(), 'parameters']),
    ];
    return { id: op.operationId, method: method.toUpperCase(), template, op, parameters };
  }

  methods(template) {
    return METHODS.filter((m) => this.doc.paths[template][m]).map((m) => m.toUpperCase());
  }

  // The documented response for status (resolved), or null.
  response(operation, status) {
    const r = operation.op.responses[String(status)];
    return r ? resolve(this.doc, r) : null;
  }

  // A validator of a parameter's value or of a response body, compiled once
  // for the schema at that place of the description.
  validator(parts) {
    const ref = this.id + pointer(parts);
    if (!this.validators.has(ref)) this.validators.set(ref, this.ajv.compile({ $ref: ref }));
    return this.validators.get(ref);
  }

  // The places of the schema of operation's answer with status in JSON (in
  // the media type asked for, where the operation has several), for
  // validator(); null when the answer has no JSON body.
  responseSchemaPlace(operation, status, accept) {
    let parts = ['paths', operation.template, operation.method.toLowerCase(), 'responses', String(status)];
    let node = this.doc.paths[operation.template][operation.method.toLowerCase()].responses[String(status)];
    if (node && node.$ref) {
      parts = node.$ref.slice(2).split('/').map((p) => p.replace(/~1/g, '/').replace(/~0/g, '~'));
      node = resolve(this.doc, node);
    }
    const content = node && node.content;
    if (!content) return null;
    const types = Object.keys(content);
    // Asked for a media type the answer's content does not describe (an
    // asset's bytes, which the operation's documentation names), the body
    // is that content, which no schema describes.
    if (accept && !accept.includes('json') && !types.includes(accept)) return null;
    const type = types.find((t) => t === accept) || types.find((t) => t === 'application/json') || types.find((t) => t.includes('json'));
    if (!type || !content[type].schema) return null;
    return [...parts, 'content', type, 'schema'];
  }
}

module.exports = { Description, resolve };
