// Independent check of the SFS object codec against the official SmartFoxServer 2X
// JavaScript client (npm package sfs2x-api).
//
//   node sfs2x_check.js encode          one JSON line per case: {name, hex, tree}, where hex
//                                       is the client's encoding and tree the values put
//   node sfs2x_check.js decode < hexes  for each line of hex: the tree the client decodes
//
// A tree is the canonical typed form both sides print: a value is [typeCode, payload];
// LONG payloads are decimal strings, BYTE_ARRAY payloads hex, SFS_ARRAY payloads lists of
// values and SFS_OBJECT payloads lists of [key, value] in key order.
'use strict';
const S = require('sfs2x-api');
const T = S.SFSDataType;

function hex(bytes) {
  return Buffer.from(bytes).toString('hex');
}

// ---- canonical tree of a decoded client object ----
function treeOfItem(type, value) {
  switch (type) {
    case T.NULL: return [type, null];
    case T.LONG: return [type, String(value)];
    case T.BYTE_ARRAY: return [type, hex(value)];
    case T.LONG_ARRAY: return [type, value.map(String)];
    case T.BOOL_ARRAY: case T.SHORT_ARRAY: case T.INT_ARRAY: case T.FLOAT_ARRAY:
    case T.DOUBLE_ARRAY: case T.UTF_STRING_ARRAY:
      return [type, Array.from(value)];
    case T.SFS_ARRAY: {
      const items = [];
      for (let i = 0; i < value.size(); i++) {
        const w = value.getWrappedItem(i);
        items.push(treeOfItem(w.type, w.value));
      }
      return [type, items];
    }
    case T.SFS_OBJECT: return treeOfObject(value);
    default: return [type, value];
  }
}

function treeOfObject(obj) {
  const entries = [];
  for (const key of obj.getKeysArray()) {
    const w = obj.getWrappedItem(key);
    entries.push([key, treeOfItem(w.type, w.value)]);
  }
  return [T.SFS_OBJECT, entries];
}

// ---- cases encoded by the client: [name, list of [method, key, value]] ----
// Values of nested containers are given as nested case lists and built recursively.
const f32 = Math.fround;
const euro = '\u20ac';
const cases = [
  ['scalars', [
    ['Null', 'n'], ['Bool', 'yes', true], ['Bool', 'no', false],
    ['Byte', 'b0', 0], ['Byte', 'b255', 255],
    ['Short', 'smin', -32768], ['Short', 'smax', 32767],
    ['Int', 'imin', -2147483648], ['Int', 'imax', 2147483647],
    ['Long', 'lmin', -(2 ** 53 - 1)], ['Long', 'lmax', 2 ** 53 - 1], ['Long', 'lts', 1700000000123],
    ['Float', 'f', 0.1], ['Float', 'fneg', -2.5],
    ['Double', 'd', 1e300], ['Double', 'dneg', -0.5], ['Double', 'dsmall', 5e-324],
  ]],
  ['strings', [
    ['UtfString', 'empty', ''], ['UtfString', 'accents', 'h\u00e9llo ' + euro + ' \u{1F600}'],
    ['UtfString', 'max', 'x'.repeat(65535)], ['UtfString', 'maxMultiByte', euro.repeat(21845)],
    ['Text', 'textEmpty', ''], ['Text', 'textLong', 'line\n'.repeat(30000)],
    ['UtfString', 'controls', 'a\u0000b\u001bc\r\n'],
  ]],
  ['primitive arrays', [
    ['BoolArray', 'bools', [true, false, true]], ['BoolArray', 'boolsEmpty', []],
    ['ByteArray', 'bytes', Uint8Array.from({length: 256}, (_, i) => i)],
    ['ByteArray', 'bytesEmpty', new Uint8Array(0)],
    ['ShortArray', 'shorts', [-32768, 0, 32767]], ['IntArray', 'ints', [-1, 0, 2147483647]],
    ['LongArray', 'longs', [-(2 ** 53 - 1), 0, 123456789012]],
    ['FloatArray', 'floats', [0.1, -1e30, 3]], ['DoubleArray', 'doubles', [Math.PI, -0, 1e-300]],
    ['UtfStringArray', 'strings', ['a', '', euro, 'x'.repeat(1000)]],
    ['UtfStringArray', 'stringsEmpty', []],
    ['IntArray', 'intsMax', Array.from({length: 32767}, (_, i) => i * 65537)],
  ]],
  ['nested', [
    ['SFSArray', 'mixed', [
      ['Int', 1], ['Null'], ['UtfString', 'two'], ['Text', 'three'],
      ['SFSArray', [['Bool', true], ['SFSArray', []]]],
      ['SFSObject', [['Long', 'uid', 42], ['SFSObject', 'inner', [['Double', 'x', 1.5]]]]],
      ['IntArray', [1, 2, 3]], ['ByteArray', new Uint8Array([9, 8])],
    ]],
    ['SFSObject', 'emptyObject', []], ['SFSArray', 'emptyArray', []],
    ['SFSObject', 'deep', nest(20)],
  ]],
  ['game push', [
    ['UtfString', 'c', 'push.march.update'],
    ['SFSObject', 'p', [
      ['Long', 'uid', 8800123], ['UtfString', 'name', 'Eira Vale'], ['Int', 'power', 93211055],
      ['SFSArray', 'marches', Array.from({length: 50}, (_, i) => ['SFSObject', [
        ['Long', 'marchId', 1000 + i], ['Byte', 'state', i % 4], ['Double', 'speed', 1.25 * i],
        ['IntArray', 'heroes', [101 + i, 202, 303]], ['UtfString', 'target', 'camp ' + i],
        ['Bool', 'rally', i % 2 === 0],
      ]])],
    ]],
  ]],
];

function nest(levels) {
  return levels === 0 ? [['Int', 'leaf', 1]] : [['SFSObject', 'o', nest(levels - 1)]];
}

// Expected payload as the wire keeps it (floats are stored in 32 bits).
function expected(method, value) {
  switch (method) {
    case 'Null': return [T.NULL, null];
    case 'Bool': return [T.BOOL, value];
    case 'Byte': return [T.BYTE, value];
    case 'Short': return [T.SHORT, value];
    case 'Int': return [T.INT, value];
    case 'Long': return [T.LONG, String(value)];
    case 'Float': return [T.FLOAT, f32(value)];
    case 'Double': return [T.DOUBLE, value];
    case 'UtfString': return [T.UTF_STRING, value];
    case 'Text': return [T.TEXT, value];
    case 'BoolArray': return [T.BOOL_ARRAY, value];
    case 'ByteArray': return [T.BYTE_ARRAY, hex(value)];
    case 'ShortArray': return [T.SHORT_ARRAY, value];
    case 'IntArray': return [T.INT_ARRAY, value.map((v) => v | 0)];
    case 'LongArray': return [T.LONG_ARRAY, value.map(String)];
    case 'FloatArray': return [T.FLOAT_ARRAY, value.map(f32)];
    case 'DoubleArray': return [T.DOUBLE_ARRAY, value];
    case 'UtfStringArray': return [T.UTF_STRING_ARRAY, value];
    case 'SFSArray': return [T.SFS_ARRAY, value.map((it) => expected(it[0], it[1]))];
    case 'SFSObject': return [T.SFS_OBJECT, value.map((e) => [e[1], expected(e[0], e[2])])];
  }
  throw new Error('unknown method ' + method);
}

function build(method, value) {
  if (method === 'SFSArray') {
    const a = new S.SFSArray();
    for (const [m, v] of value) {
      if (m === 'SFSArray' || m === 'SFSObject') a['add' + m](build(m, v));
      else if (m === 'Null') a.addNull();
      else a['add' + m](m === 'IntArray' ? v.map((x) => x | 0) : v);
    }
    return a;
  }
  const o = new S.SFSObject();
  for (const [m, k, v] of value) {
    if (m === 'SFSArray' || m === 'SFSObject') o['put' + m](k, build(m, v));
    else if (m === 'Null') o.putNull(k);
    else o['put' + m](k, m === 'IntArray' ? v.map((x) => x | 0) : v);
  }
  return o;
}

function encodeAll() {
  for (const [name, entries] of cases) {
    const obj = build('SFSObject', entries);
    const tree = expected('SFSObject', entries);
    process.stdout.write(JSON.stringify({name, hex: hex(obj.toBinary()), tree}) + '\n');
  }
}

function decodeAll() {
  const input = require('fs').readFileSync(0, 'utf8');
  for (const line of input.split('\n')) {
    if (!line.trim()) continue;
    try {
      const obj = S.SFSObject.newFromBinaryData(Uint8Array.from(Buffer.from(line.trim(), 'hex')));
      process.stdout.write(JSON.stringify({tree: treeOfObject(obj)}) + '\n');
    } catch (e) {
      process.stdout.write(JSON.stringify({error: String(e && e.message || e).slice(0, 200)}) + '\n');
    }
  }
}

if (process.argv[2] === 'encode') encodeAll();
else if (process.argv[2] === 'decode') decodeAll();
else {
  process.stderr.write('usage: sfs2x_check.js encode|decode\n');
  process.exit(2);
}
