// The hub's page: the live picture rebuilt on a canvas from the frame messages of /ws, with the
// stream's figures and the upstream's state (from /stats.json) in the status bar.
import {adoptkeyframe, applydelta, makepicture, readmessage} from './wire.js';

const canvas = document.getElementById('picture');
const context = canvas.getContext('2d');
const stage = document.getElementById('stage');
const banner = document.getElementById('banner');
const fields = Object.fromEntries(
    ['size', 'rate', 'fps', 'keyshare', 'upstream'].map((id) => [id, document.getElementById(id)]));

const kFirstRetry = 500;     // ms before reconnecting; doubled after each failed attempt
const kLongestRetry = 8000;  // ms
const kTick = 1000;          // ms between two updates of the figures and two polls of the stats
const kWindow = 5;           // ticks the figures are averaged over

// Module state.
let picture = makepicture(canvas.width, canvas.height);  // the picture being rebuilt
let shown = new ImageData(picture.rgba, picture.width, picture.height);  // picture.rgba, as drawn
let socket = null;                 // the open or opening WebSocket, null while waiting to reconnect
let connection = 0;                // counts connections; messages of an earlier one are dropped
let givenup = 0;                   // the connection given up after a message it could not apply
let applying = Promise.resolve();  // messages are applied in order, keyframes decode in between
let retrydelay = kFirstRetry;      // the wait before the next connection attempt
let live = false;                  // a picture came on the current connection
let upstream = null;               // the last /stats.json's upstream, null when it could not be had
let refusal = '';                  // why the last connection was given up
let notice = '';                   // what the hub said of its picture, until a picture comes
let tally = newtally();            // what came since the last tick
const recent = [];                 // the tallies of the last kWindow ticks, newest last

function newtally() {
    return {start: performance.now(), bytes: 0, frames: 0, keyframes: 0, keybytes: 0};
}

// The URL of `path` beside the page, without the name and password that a page opened as
// http://NAME:PASSWORD@HOST/ has in its own (fetch refuses such a URL); the browser sends the
// credentials the page was opened with by itself.
function hubpath(path) {
    const url = new URL(path, location.href);
    url.username = '';
    url.password = '';
    return url;
}

// Opens /ws (wss when the page came over https) and applies every message that comes on it.
function connect() {
    const url = hubpath('ws');
    url.protocol = location.protocol === 'https:' ? 'wss:' : 'ws:';
    const current = ++connection;
    socket = new WebSocket(url);
    socket.binaryType = 'arraybuffer';
    socket.onmessage = (event) => {
        if (typeof event.data === 'string') {
            notice = event.data;  // the hub has no picture yet; frame messages follow once it has
            showstate();
            return;
        }
        const bytes = new Uint8Array(event.data);
        applying =
            applying.then(() => current === connection && current !== givenup && apply(bytes))
                .catch((error) => refuse(`Bad frame message: ${error}`));
    };
    socket.onclose = () => {
        if (current !== connection) {
            return;
        }
        socket = null;
        live = false;
        showstate();
        setTimeout(connect, retrydelay);
        retrydelay = Math.min(retrydelay * 2, kLongestRetry);
    };
}

// Gives the connection up after a message that cannot be applied: a new one starts over from
// the hub's current picture.
function refuse(reason) {
    givenup = connection;
    refusal = reason;
    console.log(reason);
    socket?.close();
}

// Applies one message to the picture and shows what changed.
async function apply(bytes) {
    const message = readmessage(bytes);
    if (message.kind === 'refused') {
        return refuse(message.reason);
    }
    if (message.kind === 'keyframe') {
        const decoded = await decode(message.jpeg);
        if (decoded === null) {
            return refuse('Bad frame message: a keyframe that does not decode.');
        }
        const outcome = adoptkeyframe(picture, decoded.width, decoded.height, decoded.data);
        if (outcome.reason !== '') {
            return refuse(outcome.reason);
        }
        show(outcome.picture, [0, outcome.picture.height - 1]);
        count(bytes.length, true);
    } else {
        const outcome = applydelta(picture, message);
        if (outcome.reason !== '') {
            return refuse(outcome.reason);
        }
        show(outcome.picture, outcome.rows);
        count(bytes.length, false);
    }
    if (!live) {
        live = true;
        refusal = '';
        notice = '';
        retrydelay = kFirstRetry;
        fields.size.textContent = `${picture.width} × ${picture.height}`;
        showstate();
    }
}

// The RGBA pixels of a JPEG stream, as decoded by the browser; null when it does not decode.
async function decode(jpeg) {
    let bitmap;
    try {
        bitmap = await createImageBitmap(
            new Blob([jpeg], {type: 'image/jpeg'}),
            {colorSpaceConversion: 'none', premultiplyAlpha: 'none'});
    } catch {
        return null;
    }
    const scratch = new OffscreenCanvas(bitmap.width, bitmap.height);
    const drawing = scratch.getContext('2d', {willReadFrequently: true});
    drawing.drawImage(bitmap, 0, 0);
    bitmap.close();
    return drawing.getImageData(0, 0, scratch.width, scratch.height);
}

// Makes `next` the picture and draws its rows [first, last] (rows null: none changed); a picture
// of a new size is drawn whole.
function show(next, rows) {
    if (next !== picture) {
        picture = next;
        shown = new ImageData(picture.rgba, picture.width, picture.height);
        canvas.width = picture.width;
        canvas.height = picture.height;
        fields.size.textContent = `${picture.width} × ${picture.height}`;
        rows = [0, picture.height - 1];
    }
    if (rows !== null) {
        context.putImageData(shown, 0, 0, 0, rows[0], picture.width, rows[1] - rows[0] + 1);
    }
}

function count(bytes, keyframe) {
    tally.bytes += bytes;
    tally.frames += 1;
    if (keyframe) {
        tally.keyframes += 1;
        tally.keybytes += bytes;
    }
}

// Once a tick: the figures over the last few ticks, and the upstream's state from the hub.
async function tick() {
    recent.push(tally);
    tally = newtally();
    if (recent.length > kWindow) {
        recent.shift();
    }
    const seconds = (performance.now() - recent[0].start) / 1000;
    const sum = (key) => recent.reduce((total, each) => total + each[key], 0);
    const [bytes, frames, keyframes, keybytes] =
        ['bytes', 'frames', 'keyframes', 'keybytes'].map(sum);
    fields.rate.textContent = formatrate(bytes / seconds);
    fields.fps.textContent = `${(frames / seconds).toFixed(1)} fps`;
    fields.keyshare.textContent = frames === 0 ?
        'keyframes –' :
        `keyframes ${percent(keyframes, frames)} (${percent(keybytes, bytes)} of bytes)`;
    try {
        const answer = await fetch(hubpath('stats.json'), {cache: 'no-store'});
        upstream = answer.ok ? (await answer.json()).upstream : null;
    } catch {
        upstream = null;
    }
    showstate();
}

function formatrate(perSecond) {
    if (perSecond >= 1e6) {
        return `${(perSecond / 1e6).toFixed(2)} MB/s`;
    }
    return `${(perSecond / 1e3).toFixed(1)} kB/s`;
}

function percent(part, whole) {
    return whole === 0 ? '0 %' : `${Math.round((100 * part) / whole)} %`;
}

// Marks the picture stale, with the reason in the banner, whenever it is not live: no connection
// to the hub, an upstream that is not streaming, or no picture yet.
function showstate() {
    const down = upstream !== null && (upstream.stale || upstream.state !== 'streaming');
    if (upstream === null) {
        fields.upstream.textContent = 'upstream unknown';
    } else {
        // The last failure says why the picture is stale; once streaming again it is history.
        const error = down && upstream.lasterror ? `: ${upstream.lasterror}` : '';
        const reconnects = upstream.reconnects > 0 ? `, ${upstream.reconnects} reconnects` : '';
        fields.upstream.textContent =
            `upstream ${upstream.address} ${upstream.state}${error}${reconnects}`;
    }
    fields.upstream.classList.toggle('down', down);
    let reason = '';
    if (socket === null) {
        reason = `${refusal} Stale picture: reconnecting to the hub…`.trim();
    } else if (!live) {
        reason = notice || (down ? `No picture: upstream ${upstream.state}` : 'Waiting for the picture…');
    } else if (down) {
        reason = upstream.waitingforkeyframe ?
            'Stale picture: waiting for the server\'s keyframe' :
            `Stale picture: upstream ${upstream.state}`;
    }
    stage.classList.toggle('stale', reason !== '');
    banner.textContent = reason;
}

connect();
setInterval(tick, kTick);
tick();
