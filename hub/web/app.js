// The hub's page: every camera the hub lists (/cameras.json) in a grid of cells, or one camera
// alone (the page at /cam/NAME/, or a click on its cell); one WebSocket for each camera shown,
// and one event stream (/events/live) for the "motion" badge of every cell and for its strip of
// recorded events, listed again whenever one starts or ends.
import {aloneonpath, camerasof, camerasshown, changes, pathfor} from './grid.js';
import {Recordings} from './recordings.js';
import {hubpath, kFirstRetry, kLongestRetry, Viewer} from './viewer.js';

const kTick = 1000;  // ms between two updates of the figures and two polls of the stats

const cells = document.getElementById('cells');
const template = document.getElementById('cell').content.firstElementChild;
const notice = document.getElementById('notice');
const viewers = new Map();  // the cameras shown: name -> the Viewer of its cell
const recordings = new Map();  // the cameras shown: name -> the Recordings of its cell
let cameras = [];           // the hub's cameras, {name, ws, stats}, in its order
const moving = new Set();   // the cameras with an event under way

// The hub's cameras, asked for again after each failure (said in the notice) until they come,
// as often as a lost WebSocket is opened again.
async function listcameras() {
    for (let delay = kFirstRetry;; delay = Math.min(delay * 2, kLongestRetry)) {
        const problem = await listingproblem();
        notice.textContent = problem === '' ? '' : `Cannot list the cameras: ${problem}`;
        if (problem === '') {
            return;
        }
        await new Promise((resolve) => setTimeout(resolve, delay));
    }
}

// Sets `cameras` from /cameras.json; '' or what went wrong, as a sentence.
async function listingproblem() {
    let answer;
    try {
        answer = await fetch(hubpath('/cameras.json'), {cache: 'no-store'});
    } catch {
        return 'the hub cannot be reached.';
    }
    if (!answer.ok) {
        return `the hub answered ${answer.status}.`;
    }
    try {
        cameras = camerasof(await answer.json());
    } catch (error) {
        return error instanceof SyntaxError ? 'the list is not JSON.' : error.message;
    }
    return '';
}

// Shows what the page's path asks for: closes the cells of the cameras no longer shown, opens
// those of the cameras newly shown.
function showpath() {
    const alone = aloneonpath(location.pathname);
    const wanted = camerasshown(cameras, alone);
    const {close, open} = changes([...viewers.keys()], wanted);
    for (const name of close) {
        viewers.get(name).close();
        viewers.get(name).cell.remove();
        viewers.delete(name);
        recordings.delete(name);
    }
    for (const camera of open) {
        const cell = template.cloneNode(true);
        cell.dataset.camera = camera.name;
        cell.querySelector('.name').textContent = camera.name;
        cell.addEventListener('click', (event) => {
            event.preventDefault();  // the link back to the grid, too, is followed here
            choose(camera.name);
        });
        cell.classList.toggle('moving', moving.has(camera.name));
        const viewer = new Viewer(camera, cell);
        viewers.set(camera.name, viewer);
        recordings.set(camera.name, new Recordings(camera.name, cell));
        viewer.tick();
    }
    cells.append(...wanted.map((camera) => viewers.get(camera.name).cell));  // in the hub's order
    // One camera in all looks as a hub of one camera always has: its picture, no title.
    document.body.className = cameras.length <= 1 ? 'single' : alone === null ? 'grid' : 'alone';
    document.title = alone === null ? 'OrrelinHub' : `${alone} · OrrelinHub`;
    if (wanted.length === 0) {
        notice.textContent = alone === null ? 'No cameras to show.' : `No camera named ${alone}.`;
    }
}

// A click on camera `name`'s cell: from the grid, that camera alone; from it alone, the grid.
function choose(name) {
    if (cameras.length <= 1) {
        return;
    }
    const alone = aloneonpath(location.pathname);
    history.pushState(null, '', pathfor(alone === null ? name : null));
    showpath();
}

// Follows the hub's motion events, the badge of each cell with them. The browser opens the
// stream again by itself when it is lost; the hub then tells again of the events under way.
function followmotion() {
    const events = new EventSource(hubpath('/events/live'));
    events.addEventListener('open', () => {
        moving.clear();
        viewers.forEach((viewer) => viewer.cell.classList.remove('moving'));
    });
    events.addEventListener('motion', (message) => {
        const event = JSON.parse(message.data);
        if (event.state === 'start') {
            moving.add(event.camera);
        } else {
            moving.delete(event.camera);
        }
        viewers.get(event.camera)?.cell.classList.toggle('moving', event.state === 'start');
        recordings.get(event.camera)?.refresh();
    });
}

await listcameras();
followmotion();
showpath();
window.addEventListener('popstate', showpath);
setInterval(() => viewers.forEach((viewer) => viewer.tick()), kTick);
