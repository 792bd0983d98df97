// The page's reader (hub/web/wire.js) on the frame message table the programs' reader is tested
// on, and on WebSocket messages that hold more or less than one frame message.
import assert from 'node:assert/strict';
import {readFileSync} from 'node:fs';
import {test} from 'node:test';

import {adoptkeyframe, applydelta, makepicture, readmessage} from '../../hub/web/wire.js';

const tablepath = new URL('../data/framemessages.txt', import.meta.url);

function bytesof(hex) {
    return Uint8Array.from(hex.replace(/ /g, '').match(/../g) ?? [], (pair) => parseInt(pair, 16));
}

// "W H HEX" as {width, height, block}; HEX may be absent.
function pictureof(text) {
    const [width, height, ...hex] = text.split(' ');
    return {width: Number(width), height: Number(height), block: bytesof(hex.join(''))};
}

// The table's cases: {name, picture, steps: [{message, decodes}], refused, result}.
function readtable() {
    const cases = [];
    for (const line of readFileSync(tablepath, 'utf8').split('\n')) {
        if (line === '' || line.startsWith('#')) {
            continue;
        }
        const space = line.indexOf(' ');
        const [keyword, rest] = [line.slice(0, space), line.slice(space + 1)];
        const current = cases.at(-1);
        if (keyword === 'case') {
            cases.push({name: rest, steps: [], refused: ''});
        } else if (keyword === 'picture' || keyword === 'result') {
            current[keyword] = pictureof(rest);
        } else if (keyword === 'message') {
            current.steps.push({message: bytesof(rest), decodes: null});
        } else if (keyword === 'decodes') {
            current.steps.at(-1).decodes = rest === 'none' ? 'none' : pictureof(rest);
        } else if (keyword === 'refused') {
            current.refused = rest;
        } else {
            throw new Error(`unknown line in the table: ${line}`);
        }
    }
    return cases;
}

// The RGBA pixels of a width x height image data block, as a canvas holds them.
function rgbaof({width, height, block}) {
    const stride = block.length / height;
    const rgba = new Uint8ClampedArray(width * height * 4);
    for (let y = 0; y < height; ++y) {
        for (let x = 0; x < width; ++x) {
            const from = y * stride + 3 * x;
            rgba.set([block[from + 2], block[from + 1], block[from], 255], (y * width + x) * 4);
        }
    }
    return rgba;
}

// A picture holding `given`'s block, shown as its pixels.
function picturefrom(given) {
    const picture = makepicture(given.width, given.height);
    picture.block.set(given.block);
    picture.rgba.set(rgbaof(given));
    return picture;
}

// Runs a case's messages through the reader, a keyframe's decoding taken from the table (the
// browser decodes on the page). Returns {picture, reason, undecoded}: undecoded when the case
// stops at bytes only a JPEG decoder can refuse.
function runcase(c) {
    let picture = picturefrom(c.picture);
    for (const step of c.steps) {
        const message = readmessage(step.message);
        if (message.kind === 'refused') {
            return {picture, reason: message.reason};
        }
        let outcome;
        if (message.kind === 'keyframe') {
            assert.deepEqual(message.jpeg, step.message.subarray(12), 'the stream as it came');
            if (step.decodes === 'none') {
                return {picture, undecoded: true};
            }
            const decoded = step.decodes;
            const rgba = decoded.block.length > 0 ? rgbaof(decoded) : new Uint8ClampedArray(0);
            outcome = adoptkeyframe(picture, decoded.width, decoded.height, rgba);
        } else {
            outcome = applydelta(picture, message);
        }
        picture = outcome.picture;
        if (outcome.reason !== '') {
            return {picture, reason: outcome.reason};
        }
    }
    return {picture, reason: ''};
}

for (const c of readtable()) {
    test(c.name, () => {
        const {picture, reason, undecoded} = runcase(c);
        if (undecoded) {
            assert.notEqual(c.refused, '', 'only a refused case holds bytes that do not decode');
        } else {
            assert.equal(reason, c.refused);
        }
        assert.equal(picture.width, c.result.width);
        assert.equal(picture.height, c.result.height);
        assert.deepEqual(picture.block, c.result.block);
        assert.deepEqual(picture.rgba, rgbaof(c.result), 'the canvas shows the picture');
    });
}

test('the table holds the worked example and every kind of case', () => {
    const cases = readtable();
    const example = cases.find((c) => c.name === 'WorkedExample');
    assert.equal(example.steps[0].message.length, 26);
    assert.ok(cases.some((c) => c.steps.some((step) => step.decodes?.block?.length > 0)));
    assert.ok(cases.some((c) => c.result.width !== c.picture.width));
    assert.ok(cases.filter((c) => c.refused !== '').length >= 10);
});

// A WebSocket message carries exactly one frame message; a stream reader has no such case.
const kFramingCases = [
    {name: 'ShorterThanAHeader', hex: '1A000000 04000000 0200', length: 10},
    {name: 'DeltaMissingItsLastByte', hex: '13000000 04000000 02000000 03000000 FFFF', length: 18},
    {
        name: 'DeltaWithAByteTooMany',
        hex: '13000000 04000000 02000000 03000000 FFFFFF 00',
        length: 20
    },
    {name: 'NoRecordsButAByte', hex: '00000000 04000000 02000000 00', length: 13},
    {name: 'KeyframeMissingItsLastByte', hex: 'FFFFFFFF 01000000 03000000 FFD8', length: 14},
];

for (const c of kFramingCases) {
    test(`a message that is not one frame message: ${c.name}`, () => {
        const message = readmessage(bytesof(c.hex));
        assert.equal(message.kind, 'refused');
        assert.match(message.reason, new RegExp(`^Bad frame message: a message of ${c.length} `));
    });
}

test('records are read wherever they lie in the message\'s buffer', () => {
    // A WebSocket message is a view into a larger buffer at any byte offset.
    const worked = bytesof('1A000000 04000000 02000000 12000000 0000FF 03000000 FFFFFF');
    const buffer = new Uint8Array(worked.length + 3);
    buffer.set(worked, 3);
    const message = readmessage(buffer.subarray(3));
    const {picture, rows} = applydelta(makepicture(4, 2), message);
    assert.deepEqual(Array.from(picture.block.subarray(3, 6)), [255, 255, 255]);
    assert.deepEqual(Array.from(picture.block.subarray(18, 21)), [0, 0, 255]);
    assert.deepEqual(rows, [0, 1]);
});
