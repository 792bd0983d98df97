// The page's choice of cameras (hub/web/grid.js): which camera a path shows alone, the list read
// from /cameras.json, and which WebSockets a change of view opens and closes.
import assert from 'node:assert/strict';
import {test} from 'node:test';

import {aloneonpath, camerasof, camerasshown, changes, pathfor} from '../../hub/web/grid.js';

function camera(name) {
    return {name, ws: `/cam/${name}/ws`, stats: `/cam/${name}/stats.json`};
}

function listing(...names) {
    return {
        cameras: names.map((name) => ({
            name,
            state: 'streaming',
            urls: {page: `/cam/${name}/`, ws: `/cam/${name}/ws`, stats: `/cam/${name}/stats.json`},
        })),
    };
}

test('a path shows one camera alone, or the grid', () => {
    const cases = [
        ['/', null],
        ['/cam/door/', 'door'],
        ['/cam/door', 'door'],
        ['/cam/Yard_2-b/', 'Yard_2-b'],
        [`/cam/${'a'.repeat(32)}/`, 'a'.repeat(32)],
        [`/cam/${'a'.repeat(33)}/`, null],
        ['/cam/', null],
        ['/cam//', null],
        ['/cam/-door/', null],
        ['/cam/_door/', null],
        ['/cam/do%20or/', null],
        ['/cam/door/ws', null],
        ['/cam/door//', null],
        ['/door/', null],
        ['/stats.json', null],
    ];
    for (const [path, alone] of cases) {
        assert.equal(aloneonpath(path), alone, path);
    }
    for (const name of [null, 'door', 'Yard_2-b']) {
        assert.equal(aloneonpath(pathfor(name)), name);
    }
});

test('the list keeps the hub\'s order and each camera\'s paths', () => {
    assert.deepEqual(camerasof(listing('yard', 'door')), [camera('yard'), camera('door')]);
    assert.deepEqual(camerasof({cameras: []}), []);
});

test('a list that is not one is refused with a line naming what is wrong', () => {
    const cases = [
        [null, 'the list of cameras has no "cameras" array.'],
        [{}, 'the list of cameras has no "cameras" array.'],
        [{cameras: 'door'}, 'the list of cameras has no "cameras" array.'],
        [{cameras: [null]}, 'camera 1 in the list has no name, ws or stats.'],
        [{cameras: [listing('door').cameras[0], {name: 'yard'}]},
         'camera 2 in the list has no name, ws or stats.'],
        [{cameras: [{name: 7, urls: {ws: '/ws', stats: '/stats.json'}}]},
         'camera 1 in the list has no name, ws or stats.'],
        [{cameras: [{name: 'door', urls: {ws: '/ws'}}]},
         'camera 1 in the list has no name, ws or stats.'],
    ];
    for (const [document, message] of cases) {
        assert.throws(() => camerasof(document), {message}, JSON.stringify(document));
    }
});

test('changing the view closes the sockets of the cameras no longer shown, opens the new', () => {
    const all = ['door', 'yard', 'garage'].map(camera);
    const names = (cameras) => cameras.map((each) => each.name);
    const cases = [
        // shown now, alone (null: the grid), then: closed, opened
        [[], null, [], ['door', 'yard', 'garage']],
        [[], 'yard', [], ['yard']],
        [['door', 'yard', 'garage'], 'yard', ['door', 'garage'], []],
        [['yard'], null, [], ['door', 'garage']],
        [['yard'], 'garage', ['yard'], ['garage']],
        [['door', 'yard', 'garage'], null, [], []],
        [['yard'], 'porch', ['yard'], []],
    ];
    for (const [now, alone, closed, opened] of cases) {
        const wanted = camerasshown(all, alone);
        const {close, open} = changes(now, wanted);
        assert.deepEqual(close, closed, `${now} to ${alone}`);
        assert.deepEqual(names(open), opened, `${now} to ${alone}`);
    }
});
