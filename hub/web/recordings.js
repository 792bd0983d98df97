// One camera's recorded events on the hub's page: the pictures of its latest events in a strip
// under its cell, newest first; a click on one plays its clip in the cell's <video>, which seeks
// by asking the hub for the bytes it needs. A hub without recordings shows no strip.
import {hubpath} from './viewer.js';

const kShown = 12;  // events in the strip

// `ms`-precise UTC text as the local time of day, 04:20:07.
function timeofday(utc) {
    return new Date(utc).toLocaleTimeString([], {hour12: false});
}

export class Recordings {
    // Lists the events of camera `name` in `cell`, a copy of the page's cell template.
    constructor(name, cell) {
        this.name = name;
        this.box = cell.querySelector('.recordings');
        this.list = cell.querySelector('.events');
        this.video = cell.querySelector('.clip');
        this.listing = Promise.resolve();  // one listing at a time, each after the one before
        // The strip and the player are the cell's own: a click there does not choose the camera.
        this.box.addEventListener('click', (event) => event.stopPropagation());
        this.refresh();
    }

    // Lists the events again, after those under way now: called when one starts or ends.
    refresh() {
        this.listing = this.listing.then(() => this.list_()).catch(() => {});
    }

    async list_() {
        const answer = await fetch(
            hubpath(`/cam/${encodeURIComponent(this.name)}/events.json?limit=${kShown}`),
            {cache: 'no-store'});
        if (!answer.ok) {
            this.box.hidden = true;  // no recordings here, or the hub is away
            return;
        }
        const {events} = await answer.json();
        this.box.hidden = false;
        this.list.replaceChildren(...events.map((event) => this.item(event)));
        this.list.dataset.count = events.length;
    }

    // The strip's item of `event`: its picture and its time, its clip played on a click.
    item(event) {
        const item = document.createElement('li');
        item.className = 'event';
        item.dataset.id = event.id;
        const picture = document.createElement('img');
        picture.src = hubpath(event.picture);
        picture.alt = '';
        picture.loading = 'lazy';
        const when = document.createElement('span');
        when.textContent = event.end === null ? `${timeofday(event.start)} …` :
                                                timeofday(event.start);
        item.append(picture, when);
        item.title = `${Math.round(event.share * 1000) / 10} % of the picture changed`;
        if (event.clip) {
            item.addEventListener('click', () => this.play(event));
        } else {
            item.classList.add('noclip');
        }
        item.classList.toggle('playing', this.video.dataset.event === String(event.id));
        return item;
    }

    // Plays `event`'s clip in the cell's player.
    play(event) {
        this.video.hidden = false;
        this.video.dataset.event = event.id;
        this.video.src = hubpath(event.clip);
        this.video.play().catch(() => {});  // the controls remain to start it by hand
        for (const item of this.list.children) {
            item.classList.toggle('playing', item.dataset.id === String(event.id));
        }
    }
}
