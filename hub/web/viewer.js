// One camera on the hub's page: its picture rebuilt on the cell's canvas from the frame messages of
// the camera's WebSocket, with the stream's figures and the upstream's state (from the camera's
// stats document) in the cell's status bar.
import {adoptkeyframe, applydelta, makepicture, readmessage} from './wire.js';

export const kFirstRetry = 500;     // ms before reconnecting; doubled after each failed attempt
export const kLongestRetry = 8000;  // ms
const kWindow = 5;                  // ticks the figures are averaged over

// The URL of `path` on the hub, without the name and password that a page opened as
// http://NAME:PASSWORD@HOST/ has in its own (fetch refuses such a URL); the browser sends the
// credentials the page was opened with by itself.
export function hubpath(path) {
    const url = new URL(path, location.href);
    url.username = '';
    url.password = '';
    return url;
}

function newtally() {
    return {start: performance.now(), bytes: 0, frames: 0, keyframes: 0, keybytes: 0};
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

function formatrate(perSecond) {
    if (perSecond >= 1e6) {
        return `${(perSecond / 1e6).toFixed(2)} MB/s`;
    }
    return `${(perSecond / 1e3).toFixed(1)} kB/s`;
}

function percent(part, whole) {
    return whole === 0 ? '0 %' : `${Math.round((100 * part) / whole)} %`;
}

export class Viewer {
    // Shows `camera` ({name, ws, stats}: the paths of its WebSocket and its figures) in `cell`, a
    // copy of the page's cell template, and connects at once.
    constructor(camera, cell) {
        this.camera = camera;
        this.cell = cell;
        this.canvas = cell.querySelector('.picture');
        this.context = this.canvas.getContext('2d');
        this.stage = cell.querySelector('.stage');
        this.banner = cell.querySelector('.banner');
        this.fields = Object.fromEntries(['size', 'rate', 'fps', 'keyshare', 'upstream'].map(
            (name) => [name, cell.querySelector(`.${name}`)]));
        this.picture = makepicture(this.canvas.width, this.canvas.height);  // being rebuilt
        this.shown = new ImageData(this.picture.rgba, this.picture.width, this.picture.height);
        this.socket = null;   // open or opening, null while waiting to reconnect
        this.connection = 0;  // counts connections; messages of an earlier one are dropped
        this.givenup = 0;     // the connection given up after a message it could not apply
        this.applying = Promise.resolve();  // messages apply in order, keyframes decode between
        this.retrydelay = kFirstRetry;      // the wait before the next connection attempt
        this.live = false;                  // a picture came on the current connection
        this.upstream = null;     // the last stats' upstream, null when they could not be had
        this.refusal = '';        // why the last connection was given up
        this.notice = '';         // what the hub said of its picture, until a picture comes
        this.closed = false;      // the cell is no longer shown: no more connections
        this.tally = newtally();  // what came since the last tick
        this.recent = [];         // the tallies of the last kWindow ticks, newest last
        this.connect();
    }

    // Closes the camera's WebSocket for good: the cell is no longer shown.
    close() {
        this.closed = true;
        this.socket?.close();
    }

    // Opens the camera's WebSocket (wss when the page came over https) and applies every message
    // that comes on it.
    connect() {
        if (this.closed) {
            return;
        }
        const url = hubpath(this.camera.ws);
        url.protocol = location.protocol === 'https:' ? 'wss:' : 'ws:';
        const current = ++this.connection;
        const socket = new WebSocket(url);
        this.socket = socket;
        socket.binaryType = 'arraybuffer';
        socket.onmessage = (event) => {
            if (typeof event.data === 'string') {
                this.notice = event.data;  // no picture yet; frame messages follow once there is
                this.showstate();
                return;
            }
            const bytes = new Uint8Array(event.data);
            // Dropped once this connection is over or given up, or the cell is closed.
            const wanted = () =>
                current === this.connection && current !== this.givenup && !this.closed;
            this.applying = this.applying.then(() => wanted() && this.apply(bytes))
                                .catch((error) => this.refuse(`Bad frame message: ${error}`));
        };
        socket.onclose = () => {
            if (current !== this.connection || this.closed) {
                return;
            }
            this.socket = null;
            this.live = false;
            this.showstate();
            setTimeout(() => this.connect(), this.retrydelay);
            this.retrydelay = Math.min(this.retrydelay * 2, kLongestRetry);
        };
    }

    // Gives the connection up after a message that cannot be applied: a new one starts over from
    // the hub's current picture.
    refuse(reason) {
        this.givenup = this.connection;
        this.refusal = reason;
        console.log(reason);
        this.socket?.close();
    }

    // Applies one message to the picture and shows what changed.
    async apply(bytes) {
        const message = readmessage(bytes);
        if (message.kind === 'refused') {
            return this.refuse(message.reason);
        }
        if (message.kind === 'keyframe') {
            const decoded = await decode(message.jpeg);
            if (decoded === null) {
                return this.refuse('Bad frame message: a keyframe that does not decode.');
            }
            const outcome =
                adoptkeyframe(this.picture, decoded.width, decoded.height, decoded.data);
            if (outcome.reason !== '') {
                return this.refuse(outcome.reason);
            }
            this.show(outcome.picture, [0, outcome.picture.height - 1]);
            this.count(bytes.length, true);
        } else {
            const outcome = applydelta(this.picture, message);
            if (outcome.reason !== '') {
                return this.refuse(outcome.reason);
            }
            this.show(outcome.picture, outcome.rows);
            this.count(bytes.length, false);
        }
        if (!this.live) {
            this.live = true;
            this.refusal = '';
            this.notice = '';
            this.retrydelay = kFirstRetry;
            this.fields.size.textContent = `${this.picture.width} × ${this.picture.height}`;
            this.showstate();
        }
    }

    // Makes `next` the picture and draws its rows [first, last] (rows null: none changed); a
    // picture of a new size is drawn whole.
    show(next, rows) {
        if (next !== this.picture) {
            this.picture = next;
            this.shown = new ImageData(next.rgba, next.width, next.height);
            this.canvas.width = next.width;
            this.canvas.height = next.height;
            this.fields.size.textContent = `${next.width} × ${next.height}`;
            rows = [0, next.height - 1];
        }
        if (rows !== null) {
            this.context.putImageData(
                this.shown, 0, 0, 0, rows[0], next.width, rows[1] - rows[0] + 1);
        }
    }

    count(bytes, keyframe) {
        this.tally.bytes += bytes;
        this.tally.frames += 1;
        if (keyframe) {
            this.tally.keyframes += 1;
            this.tally.keybytes += bytes;
        }
    }

    // Once a tick: the figures over the last few ticks, and the upstream's state from the hub.
    async tick() {
        this.recent.push(this.tally);
        this.tally = newtally();
        if (this.recent.length > kWindow) {
            this.recent.shift();
        }
        const seconds = (performance.now() - this.recent[0].start) / 1000;
        const sum = (key) => this.recent.reduce((total, each) => total + each[key], 0);
        const [bytes, frames, keyframes, keybytes] =
            ['bytes', 'frames', 'keyframes', 'keybytes'].map(sum);
        this.fields.rate.textContent = formatrate(bytes / seconds);
        this.fields.fps.textContent = `${(frames / seconds).toFixed(1)} fps`;
        this.fields.keyshare.textContent = frames === 0 ?
            'keyframes –' :
            `keyframes ${percent(keyframes, frames)} (${percent(keybytes, bytes)} of bytes)`;
        try {
            const answer = await fetch(hubpath(this.camera.stats), {cache: 'no-store'});
            this.upstream = answer.ok ? (await answer.json()).upstream : null;
        } catch {
            this.upstream = null;
        }
        this.showstate();
    }

    // Marks the picture stale, with the reason in the banner, whenever it is not live: no
    // connection to the hub, an upstream that is not streaming, or no picture yet.
    showstate() {
        const upstream = this.upstream;
        const down = upstream !== null && (upstream.stale || upstream.state !== 'streaming');
        if (upstream === null) {
            this.fields.upstream.textContent = 'upstream unknown';
        } else {
            // The last failure says why the picture is stale; once streaming again it is history.
            const error = down && upstream.lasterror ? `: ${upstream.lasterror}` : '';
            const reconnects = upstream.reconnects > 0 ? `, ${upstream.reconnects} reconnects` : '';
            this.fields.upstream.textContent =
                `upstream ${upstream.address} ${upstream.state}${error}${reconnects}`;
        }
        this.fields.upstream.classList.toggle('down', down);
        let reason = '';
        if (this.socket === null) {
            reason = `${this.refusal} Stale picture: reconnecting to the hub…`.trim();
        } else if (!this.live) {
            reason = this.notice ||
                (down ? `No picture: upstream ${upstream.state}` : 'Waiting for the picture…');
        } else if (down) {
            reason = upstream.waitingforkeyframe ?
                'Stale picture: waiting for the server\'s keyframe' :
                `Stale picture: upstream ${upstream.state}`;
        }
        this.stage.classList.toggle('stale', reason !== '');
        this.banner.textContent = reason;
    }
}
