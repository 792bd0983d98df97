// Frame messages as the hub relays them, one a WebSocket message, and the picture they rebuild.
//
// A message is a 12-byte header of three little-endian signed 32-bit integers (size, dim1,
// dim2) and its payload:
//   keyframe  size -1, then dim1 * dim2 bytes of one JPEG stream;
//   delta     size 12 + 7k, width dim1, height dim2, then k records of a 4-byte block offset and
//             the 3 bytes that now stand at offset, offset + 1 and offset + 2.
// The picture is held as the program's image data block: blue, green, red bytes, row by row,
// each row widthstep(width) bytes (width * 3 rounded up to a multiple of 4). Record offsets name
// bytes of that block, so deltas are applied there, exactly as the reader in the programs does,
// and the pixels they touch are then copied into the canvas's RGBA image.
//
// The limits and the refusal texts are those of that reader: a stream it accepts is accepted
// here, and one it refuses is refused with the same line.

export const kFrameHeaderSize = 12;
export const kPixelRecordSize = 7;
export const kPixelBytes = 3;
export const kKeyframeMarker = -1;
export const kMaxPictureSide = 4096;

// Bytes of one row of a picture `width` pixels wide.
export function widthstep(width) { return Math.floor((width * kPixelBytes + 3) / 4) * 4; }

// Bytes of the image data block of a width x height picture.
export function imagesize(width, height) { return widthstep(width) * height; }

// True when width x height is a size a picture may be made for.
export function ispicturesize(width, height) {
    return width > 0 && height > 0 && width <= kMaxPictureSide && height <= kMaxPictureSide;
}

// The largest keyframe accepted: as many bytes as the largest picture holds uncompressed.
const kMaxKeyframeBytes = imagesize(kMaxPictureSide, kMaxPictureSide);

const sides = ` pixels is outside 1 to ${kMaxPictureSide} a side.`;

// A width x height picture, zeroed (black): {width, height, stride, block, rgba}. `block` is its
// image data block, `rgba` the same pixels as red, green, blue and alpha bytes, row by row with no
// padding, as an ImageData holds them (the page shows it through one). The size must satisfy
// ispicturesize().
export function makepicture(width, height) {
    const stride = widthstep(width);
    const rgba = new Uint8ClampedArray(width * height * 4);
    for (let alpha = 3; alpha < rgba.length; alpha += 4) {
        rgba[alpha] = 255;
    }
    return {width, height, stride, block: new Uint8Array(stride * height), rgba};
}

// Reads one whole message (a Uint8Array). Returns
//   {kind: "keyframe", jpeg}                       jpeg: the stream's bytes (a view, not a copy)
//   {kind: "delta", width, height, records, count} records: the payload (a view)
//   {kind: "refused", reason}                      the one line saying why
// checking the header and the payload's length; the records' offsets are checked as they are
// applied (applydelta), against the picture of the header's size.
export function readmessage(bytes) {
    if (bytes.length < kFrameHeaderSize) {
        return refused(`a message of ${bytes.length} bytes is shorter than its header.`);
    }
    const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
    const size = view.getInt32(0, true);
    const dim1 = view.getInt32(4, true);
    const dim2 = view.getInt32(8, true);
    if (size === kKeyframeMarker) {
        const length = dim1 * dim2;  // exact: both factors are below 2^31
        if (dim1 <= 0 || dim2 <= 0 || length > kMaxKeyframeBytes) {
            return refused(`a keyframe of ${dim1} x ${dim2} bytes is empty or too long.`);
        }
        const jpeg = bytes.subarray(kFrameHeaderSize);
        if (jpeg.length !== length) {
            return refused(`a message of ${bytes.length} bytes holds a keyframe of ${length}.`);
        }
        return {kind: 'keyframe', jpeg};
    }
    if (!ispicturesize(dim1, dim2)) {
        return refused(`a delta picture of ${dim1} x ${dim2}` + sides);
    }
    const payload = size - kFrameHeaderSize;
    const capacity = imagesize(dim1, dim2) + kPixelRecordSize;
    if (payload > capacity) {
        return refused(
            `a delta payload of ${payload} bytes exceeds the ${capacity} of a ${dim1} x ${dim2} ` +
            'picture.');
    }
    if (payload > 0 && payload % kPixelRecordSize !== 0) {
        return refused(`a delta payload of ${payload} bytes is not a whole number of records.`);
    }
    const records = bytes.subarray(kFrameHeaderSize);
    const expected = Math.max(payload, 0);  // sizes 12 and below other than -1 carry no records
    if (records.length !== expected) {
        return refused(`a message of ${bytes.length} bytes holds a delta payload of ${expected}.`);
    }
    return {kind: 'delta', width: dim1, height: dim2, records, count: expected / kPixelRecordSize};
}

function refused(reason) { return {kind: 'refused', reason: 'Bad frame message: ' + reason}; }

// Applies a delta read by readmessage() to `picture`. A delta of another size first replaces the
// picture by a zeroed one of its size; every record is then checked before any is applied. Each
// record's three bytes go into the block, and the pixels they fall in are copied to the RGBA
// pixels. Returns {picture, rows, reason}: the picture now held (the one given, or the new one),
// the rows the records touched ([first, last], or null for none), and the refusal's line when an
// offset lies outside the block (nothing then applied), else "".
export function applydelta(picture, delta) {
    if (picture.width !== delta.width || picture.height !== delta.height) {
        picture = makepicture(delta.width, delta.height);
    }
    const {records, count} = delta;
    const view = new DataView(records.buffer, records.byteOffset, records.byteLength);
    const last = picture.block.length - kPixelBytes;
    for (let index = 0; index < count; ++index) {
        const offset = view.getInt32(index * kPixelRecordSize, true);
        if (offset < 0 || offset > last) {
            const reason = `Bad frame message: pixel record offset ${offset} lies outside the ` +
                `${picture.block.length}-byte picture.`;
            return {picture, rows: null, reason};
        }
    }
    let first = Infinity;
    let final = -1;
    // Last to first, as the programs apply them: the first record of a repeated offset wins.
    for (let index = count - 1; index >= 0; --index) {
        const at = index * kPixelRecordSize;
        const offset = view.getInt32(at, true);
        picture.block.set(records.subarray(at + 4, at + 4 + kPixelBytes), offset);
        // The three bytes lie in at most two pixels, those of the first and the last byte (a
        // record need not start at a pixel, and may end in a row's padding).
        first = Math.min(first, reflectbyte(picture, offset));
        final = Math.max(final, reflectbyte(picture, offset + kPixelBytes - 1));
    }
    return {picture, rows: final < 0 ? null : [first, final], reason: ''};
}

// Copies the pixel holding block byte `at` (none when it is padding) to the RGBA pixels.
// Returns its row.
function reflectbyte(picture, at) {
    const {width, stride, block, rgba} = picture;
    const y = Math.floor(at / stride);
    const column = at - y * stride;
    if (column < width * kPixelBytes) {
        const x = Math.floor(column / kPixelBytes);
        const from = y * stride + x * kPixelBytes;
        const to = (y * width + x) * 4;
        rgba[to] = block[from + 2];
        rgba[to + 1] = block[from + 1];
        rgba[to + 2] = block[from];
    }
    return y;
}

// Takes a decoded keyframe, `rgba` holding width x height pixels of red, green, blue and alpha
// bytes (an ImageData's data), into `picture`: into its own block when the size is the same (the
// padding bytes past each row's pixels keep their values), else into a new zeroed picture.
// Returns {picture, reason}: the picture now held, and the refusal's line for a size outside the
// limits (the picture then the one given), else "".
export function adoptkeyframe(picture, width, height, rgba) {
    if (!ispicturesize(width, height)) {
        const reason = `Bad frame message: a keyframe picture of ${width} x ${height}` + sides;
        return {picture, reason};
    }
    if (picture.width !== width || picture.height !== height) {
        picture = makepicture(width, height);
    }
    const {stride, block} = picture;
    for (let y = 0; y < height; ++y) {
        for (let x = 0, from = y * width * 4, to = y * stride; x < width; ++x, from += 4, to += 3) {
            block[to] = rgba[from + 2];
            block[to + 1] = rgba[from + 1];
            block[to + 2] = rgba[from];
            picture.rgba[from] = rgba[from];
            picture.rgba[from + 1] = rgba[from + 1];
            picture.rgba[from + 2] = rgba[from + 2];
        }
    }
    return {picture, reason: ''};
}
