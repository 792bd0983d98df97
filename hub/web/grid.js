// Which cameras the hub's page shows, from the page's own path and the hub's list of cameras, and
// which of their WebSockets to open or close when that changes. No browser calls: node tests it.

// A camera's page: /cam/NAME/ or /cam/NAME, NAME as the hub takes camera names.
const kCameraPage = /^\/cam\/([A-Za-z0-9][A-Za-z0-9_-]{0,31})\/?$/;

// The camera that `pathname` shows alone, or null for the grid of every camera.
export function aloneonpath(pathname) {
    const found = kCameraPage.exec(pathname);
    return found === null ? null : found[1];
}

// The page's path that shows camera `name` alone, or the grid when `name` is null.
export function pathfor(name) {
    return name === null ? '/' : `/cam/${name}/`;
}

// The cameras of a /cameras.json document, each {name, ws, stats} (the paths of its WebSocket
// and its figures), in the hub's order; throws an Error naming what is wrong with a document
// that is not such a list.
export function camerasof(document) {
    if (!Array.isArray(document?.cameras)) {
        throw new Error('the list of cameras has no "cameras" array.');
    }
    return document.cameras.map((camera, index) => {
        const {name, urls} = camera ?? {};
        if (typeof name !== 'string' || typeof urls?.ws !== 'string' ||
            typeof urls?.stats !== 'string') {
            throw new Error(`camera ${index + 1} in the list has no name, ws or stats.`);
        }
        return {name, ws: urls.ws, stats: urls.stats};
    });
}

// The cameras to show: the one named `alone` by itself, or every camera when `alone` is null.
export function camerasshown(cameras, alone) {
    return alone === null ? cameras : cameras.filter((camera) => camera.name === alone);
}

// How to go from the cells shown now (names of the cameras with an open WebSocket) to the
// cameras `wanted`: {close: names no longer wanted, open: wanted cameras not yet shown}.
export function changes(shownnow, wanted) {
    const wantednames = new Set(wanted.map((camera) => camera.name));
    const now = new Set(shownnow);
    return {
        close: shownnow.filter((name) => !wantednames.has(name)),
        open: wanted.filter((camera) => !now.has(camera.name)),
    };
}
