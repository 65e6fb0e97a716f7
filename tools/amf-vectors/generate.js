// Writes AMF cross-check vectors into tests/fixtures/amf/ (gen-*.amf), encoded by an outside
// AMF library, so our decoder is checked against an encoder it shares no code with.
//
// Run by hand after changing the list below:  npm ci && node generate.js
// The output is committed; the unit tests never need node or the registry.
//
// Only what the library encodes right is used: AMF0 number, boolean, string, long string,
// object, typed object, null, undefined, strict array, date, XML document, and through marker
// 17 the AMF3 integer 0..0x1FFFFF, double, inline string, XML, XML document, date, boolean,
// null, undefined and anonymous sealed-trait object. Left out, because it gets them wrong:
// 4-byte U29 and negative integers, AMF3 arrays, byte arrays, vectors, dictionaries, dynamic
// members, string references (so no text repeats inside one vector), and AMF0 ECMA arrays (it
// writes no empty name before the end marker). Its AMF0 writer turns any container equal in
// content to an earlier one into a reference, so no vector repeats an equal container.
//
// Each vector is decoded back with the library; one that decodes to anything but what was
// asked for is dropped and named on stderr.
'use strict';
require('reflect-metadata'); // the library's decorators need it loaded first
const { AMF0, AMF3 } = require('@astronautlabs/amf');
const childProcess = require('child_process');
const fs = require('fs');
const path = require('path');

const OUT = path.resolve(__dirname, '../../tests/fixtures/amf');

// --- the value model: what is encoded, and how our decoder must dump it ------------------------

const num = v => ({ t: 'num', v });
const bool = v => ({ t: 'bool', v });
const str = v => ({ t: 'str', v });
const nul = { t: 'null' };
const undef = { t: 'undef' };
const date = ms => ({ t: 'date', ms });
const xmlDoc = v => ({ t: 'xml0', v });
const obj = members => ({ t: 'obj', members });
const typedObj = (cls, members) => ({ t: 'typed', cls, members });
const strict = items => ({ t: 'strict', items });
// AMF3 values, written after marker 17.
const int3 = v => ({ t: 'int3', v });
const dbl3 = v => ({ t: 'dbl3', v });
const str3 = v => ({ t: 'str3', v });
const xml3 = v => ({ t: 'xml3', v });
const xmlDoc3 = v => ({ t: 'xmldoc3', v });
const date3 = ms => ({ t: 'date3', ms });
const bool3 = v => ({ t: 'bool3', v });
const nul3 = { t: 'null3' };
const undef3 = { t: 'undef3' };
const obj3 = members => ({ t: 'obj3', members });

// printf's "%.17g", as the C++ dump prints numbers.
function g17(x) {
    if (Number.isNaN(x)) return 'nan';
    if (x === Infinity) return 'inf';
    if (x === -Infinity) return '-inf';
    if (x === 0) return Object.is(x, -0) ? '-0' : '0';
    const sign = x < 0 ? '-' : '';
    const a = Math.abs(x);
    let [mant, ex] = a.toExponential(16).split('e');
    const exp = parseInt(ex, 10);
    if (exp < -4 || exp >= 17) {
        if (mant.includes('.')) mant = mant.replace(/0+$/, '').replace(/\.$/, '');
        return sign + mant + 'e' + (exp < 0 ? '-' : '+') + String(Math.abs(exp)).padStart(2, '0');
    }
    let s = a.toFixed(16 - exp);
    if (s.includes('.')) s = s.replace(/0+$/, '').replace(/\.$/, '');
    return sign + s;
}

// The dump's quoting: '"', '\' and control bytes escaped; other bytes as UTF-8.
function quote(text) {
    let out = '"';
    for (const c of text) {
        const code = c.codePointAt(0);
        if (c === '"' || c === '\\') out += '\\' + c;
        else if (code < 0x20 || code === 0x7f) out += '\\x' + code.toString(16).toUpperCase().padStart(2, '0');
        else out += c;
    }
    return out + '"';
}

function members(list) {
    return list.map(([k, v]) => k + '=' + dump(v)).join(', ');
}

function dump(n) {
    switch (n.t) {
    case 'num': case 'int3': case 'dbl3': return 'n:' + g17(n.v);
    case 'bool': case 'bool3': return 'b:' + n.v;
    case 'str': case 'str3': return 's:' + quote(n.v);
    case 'null': case 'null3': return 'null';
    case 'undef': case 'undef3': return 'undef';
    case 'date': case 'date3': return 'd:' + g17(n.ms) + '/z0';
    case 'xml0': return 'x6:' + quote(n.v);
    case 'xml3': return 'x11:' + quote(n.v);
    case 'xmldoc3': return 'x7:' + quote(n.v);
    case 'obj': return 'o3/6k3{' + members(n.members) + '}';
    case 'typed': return 'o16/6k16{' + members([['constructor', str(n.cls)], ...n.members]) + '}';
    case 'strict': return 'o8/6k6{' + members(n.items.map((v, i) => [String(i), v])) + '}';
    case 'obj3': return 'o17/6k10{' + members([['constructor', str('')], ...n.members]) + '}';
    }
    throw new Error('no dump for ' + n.t);
}

// Our writer makes the same choices for these kinds only.
function reencodes(n) {
    if (['num', 'bool', 'str', 'null', 'undef', 'date', 'xml0'].includes(n.t)) return true;
    if (n.t === 'obj' || n.t === 'typed') return n.members.every(([, v]) => reencodes(v));
    return false;
}

function isAmf3(n) {
    return n.t.endsWith('3');
}

function record(list) {
    const o = {};
    for (const [k, v] of list) o[k] = v;
    return o;
}

function lib0(n) {
    if (isAmf3(n)) return AMF0.Value.amf3(lib3(n));
    switch (n.t) {
    case 'num': return AMF0.Value.number(n.v);
    case 'bool': return AMF0.Value.boolean(n.v);
    case 'str': return AMF0.Value.string(n.v);
    case 'null': return AMF0.Value.null;
    case 'undef': return AMF0.Value.undefined;
    case 'date': return AMF0.Value.date(new Date(n.ms));
    case 'xml0': return AMF0.Value.xmlDocument(n.v);
    case 'obj': return AMF0.Value.object(record(n.members.map(([k, v]) => [k, lib0(v)])));
    case 'typed': return AMF0.Value.object(record(n.members.map(([k, v]) => [k, lib0(v)])), n.cls);
    case 'strict': return AMF0.Value.array(n.items.map(lib0));
    }
    throw new Error('no AMF0 encoding for ' + n.t);
}

function lib3(n) {
    switch (n.t) {
    case 'int3': return AMF3.Value.int(n.v);
    case 'dbl3': return AMF3.Value.double(n.v);
    case 'str3': return AMF3.Value.string(n.v);
    case 'xml3': return AMF3.Value.xml(n.v);
    case 'xmldoc3': return AMF3.Value.xmlDocument(n.v);
    case 'date3': return AMF3.Value.date(new Date(n.ms));
    case 'bool3': return AMF3.Value.boolean(n.v);
    case 'null3': return AMF3.Value.null;
    case 'undef3': return AMF3.Value.undefined;
    case 'obj3': return AMF3.Value.object(record(n.members.map(([k, v]) => [k, lib3(v)])));
    }
    throw new Error('no AMF3 encoding for ' + n.t);
}

// The library's decoded value tree in the model's terms, so it compares through the dump.
function fromLib0(v) {
    switch (v.marker) {
    case 0: return num(v.value);
    case 1: return bool(v.value);
    case 2: case 12: return str(v.value);
    case 5: return nul;
    case 6: return undef;
    case 11: return date(v.value.getTime());
    case 15: return xmlDoc(v.value);
    case 3: return obj(v.properties.map(p => [p.key, fromLib0(p.value)]));
    case 16: return typedObj(v.className, v.properties.map(p => [p.key, fromLib0(p.value)]));
    case 10: return strict(AMF0.StrictArrayValue.elementValues(v).map(fromLib0));
    case 17: return fromLib3(AMF0.AvmPlusValue.unwrap(v));
    }
    return { t: 'AMF0 marker ' + v.marker };
}

function fromLib3(v) {
    switch (v.marker) {
    case 0: return undef3;
    case 1: return nul3;
    case 2: return bool3(false);
    case 3: return bool3(true);
    case 4: return int3(v.value);
    case 5: return dbl3(v.value);
    case 6: return str3(v.value);
    case 7: return xmlDoc3(v.value);
    case 8: return date3(v.value.getTime());
    case 11: return xml3(v.value);
    case 10: {
        const traits = v.traits;
        if (!traits || traits.className.value !== '' || traits.isDynamic) return { t: 'AMF3 object of another form' };
        return obj3(traits.sealedMemberNames.map((name, i) => [name.value, fromLib3(v.values[i])]));
    }
    }
    return { t: 'AMF3 marker ' + v.marker };
}

function dumpOrNone(n) {
    try {
        return dump(n);
    } catch (e) {
        return n.t;
    }
}

// --- the vectors -------------------------------------------------------------------------------

const VECTORS = [
    ['amf0-number-zero', num(0)],
    ['amf0-number-negative-zero', num(-0)],
    ['amf0-number-fraction', num(1.5)],
    ['amf0-number-negative', num(-273.15)],
    ['amf0-number-tenth', num(0.1)],
    ['amf0-number-large', num(1e300)],
    ['amf0-number-smallest-subnormal', num(5e-324)],
    ['amf0-number-2pow53', num(9007199254740993)],
    ['amf0-number-infinity', num(Infinity)],
    ['amf0-number-minus-infinity', num(-Infinity)],
    ['amf0-number-nan', num(NaN)],
    ['amf0-boolean-true', bool(true)],
    ['amf0-boolean-false', bool(false)],
    ['amf0-string-empty', str('')],
    ['amf0-string-ascii', str('hello, world')],
    ['amf0-string-non-ascii', str('gr\u00fc\u00dfe \u2713 \u{1F600}')],
    ['amf0-string-escapes', str('say "hi"\\\n\ttab')],
    ['amf0-long-string-65536', str('x'.repeat(65536))],
    ['amf0-null', nul],
    ['amf0-undefined', undef],
    ['amf0-date-epoch', date(0)],
    ['amf0-date-ms', date(1700000000123)],
    ['amf0-date-before-epoch', date(-86400000)],
    ['amf0-xml-document', xmlDoc('<a b="1"><c/></a>')],
    ['amf0-object-empty', obj([])],
    ['amf0-object-scalars', obj([['n', num(2)], ['s', str('v')], ['t', bool(true)], ['z', nul], ['u', undef]])],
    ['amf0-object-nested', obj([['outer', obj([['inner', obj([['deep', num(3)]])]])], ['after', str('end')]])],
    ['amf0-object-with-date-and-xml', obj([['when', date(1000)], ['doc', xmlDoc('<r/>')]])],
    ['amf0-typed-object', typedObj('org.Point', [['x', num(1)], ['y', num(-2)]])],
    ['amf0-typed-object-empty', typedObj('Empty', [])],
    ['amf0-typed-object-nested', typedObj('Outer', [['child', typedObj('Inner', [['k', str('v')]])]])],
    ['amf0-strict-array', strict([num(1), str('two'), bool(false), nul])],
    ['amf0-strict-array-empty', strict([])],
    ['amf0-strict-array-of-objects', strict([obj([['a', num(1)]]), obj([['b', num(2)]])])],
    ['amf0-object-holding-array', obj([['list', strict([num(7), num(8)])], ['name', str('n')]])],
    ['amf3-integer-zero', int3(0)],
    ['amf3-integer-127', int3(127)],
    ['amf3-integer-128', int3(128)],
    ['amf3-integer-16383', int3(0x3FFF)],
    ['amf3-integer-16384', int3(0x4000)],
    ['amf3-integer-2097151', int3(0x1FFFFF)],
    ['amf3-double', dbl3(1.5)],
    ['amf3-double-negative', dbl3(-1e-10)],
    ['amf3-double-integral', dbl3(3)],
    ['amf3-string', str3('amf3 text')],
    ['amf3-string-empty', str3('')],
    ['amf3-string-non-ascii', str3('\u00e9t\u00e9 \u20ac')],
    ['amf3-string-200-bytes', str3('s'.repeat(200))],
    ['amf3-xml', xml3('<x y="z"/>')],
    ['amf3-xml-document', xmlDoc3('<doc/>')],
    ['amf3-date', date3(1234567890000)],
    ['amf3-true', bool3(true)],
    ['amf3-false', bool3(false)],
    ['amf3-null', nul3],
    ['amf3-undefined', undef3],
    ['amf3-object-sealed', obj3([['a', int3(1)], ['b', str3('bee')], ['c', bool3(true)]])],
    ['amf3-object-nested', obj3([['inner', obj3([['leaf', dbl3(2.5)]])], ['tail', nul3]])],
    ['amf3-object-mixed', obj3([['when', date3(86400000)], ['doc', xml3('<m/>')], ['nothing', undef3]])],
    ['amf0-object-holding-amf3', obj([['plain', num(1)], ['wrapped', obj3([['inside', int3(5)]])]])],
    ['amf0-strict-array-holding-amf3', strict([int3(1000), str3('three')])],
];

// --- output ------------------------------------------------------------------------------------

function hexLines(bytes) {
    const tokens = [];
    for (let i = 0; i < bytes.length;) {
        let j = i;
        while (j < bytes.length && bytes[j] === bytes[i]) ++j;
        const b = bytes[i].toString(16).toUpperCase().padStart(2, '0');
        if (j - i >= 16) {
            tokens.push(b + '*' + (j - i));
        } else {
            for (let k = i; k < j; ++k) tokens.push(b);
        }
        i = j;
    }
    const lines = [];
    for (let i = 0; i < tokens.length; i += 16) lines.push(tokens.slice(i, i + 16).join(' '));
    return lines;
}

function check(node) {
    const bytes = lib0(node).serialize();
    const back = dumpOrNone(fromLib0(AMF0.Value.deserialize(bytes)));
    if (back !== dump(node)) return { error: 'decodes back to ' + back.slice(0, 200) };
    return { bytes };
}

// One vector per child process: a failed encoding leaves the library's state broken for the
// next one.
if (process.argv[2] === '--one') {
    const node = VECTORS[parseInt(process.argv[3], 10)][1];
    let result;
    try {
        result = check(node);
    } catch (e) {
        result = { error: 'fails: ' + e.message };
    }
    process.stdout.write(JSON.stringify(result.error ? result : { hex: Buffer.from(result.bytes).toString('hex') }));
    process.exit(0);
}

fs.mkdirSync(OUT, { recursive: true });
for (const f of fs.readdirSync(OUT)) if (f.startsWith('gen-') && f.endsWith('.amf')) fs.unlinkSync(path.join(OUT, f));
let written = 0;
let dropped = 0;
VECTORS.forEach(([name, node], index) => {
    const result = JSON.parse(childProcess.execFileSync(process.execPath, [__filename, '--one', String(index)],
                                                        { stdio: ['ignore', 'pipe', 'ignore'] }));
    if (result.error) {
        ++dropped;
        process.stderr.write('dropped ' + name + ': ' + result.error + '\n');
        return;
    }
    const text = ['# Generated by tools/amf-vectors/generate.js (an outside AMF encoder); do not edit.',
                  '# ' + name, ...hexLines(Buffer.from(result.hex, 'hex')), 'value ' + dump(node)];
    if (reencodes(node)) text.push('reencode');
    fs.writeFileSync(path.join(OUT, 'gen-' + name + '.amf'), text.join('\n') + '\n');
    ++written;
});
process.stdout.write(`wrote ${written} vectors to ${OUT}, dropped ${dropped}\n`);
