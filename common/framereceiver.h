// Reading one server's frame messages and bringing a picture up to date with them: the reader
// that every program taking the server's stream (OrrelinCli, OrrelinHub) stands on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <opencv2/core.hpp>
#include <vector>

#include "common/platform.h"
#include "common/wire.h"

// What one reader of a server's stream holds between messages.
struct FrameReceiver {
    // The picture rebuilt so far, in the image data block layout of createpicture(), so that
    // record offsets name the same bytes as on the server.
    cv::Mat image;
    // Receives delta payloads: blocksize(image) + 7 bytes, replaced whenever the size changes.
    std::vector<uint8_t> recvbuf;
    // Receives keyframe JPEG streams; kept from one keyframe to the next, as long as the
    // longest so far.
    std::vector<uint8_t> keyframebuf;
    // The header of the last message read whole.
    FrameHeader header{};
};

// The bytes after the header of the last message receiveframe() read and applied: a keyframe's
// JPEG stream, or a delta message's records (none for a delta of 12 bytes or less). Valid until
// the next receiveframe() on the same receiver.
struct Payload {
    const uint8_t* data;
    size_t size;
};
Payload lastpayload(const FrameReceiver& receiver);

// Reads exactly one frame message from `socket` and applies it: a keyframe's JPEG stream is
// decoded into receiver.image (straight into its rows when the size is unchanged), a delta
// message's pixel records are written into it. When the picture's size changes, receiver.image and
// receiver.recvbuf are replaced (each new one obtained before the old is let go).
//
// 0: the whole message was read and applied, receiver.header is its header. 1: a message saying
// what failed has been printed: recvall's for a connection that failed or closed,
// "cvDecodeImage() failed.\n" for keyframe bytes that do not decode, "Bad frame message: ...\n"
// for a header outside the limits (checked before anything of the state changes), a keyframe
// stream of a picture outside them or of more scans than a keyframe may have (checked before it
// is decoded) or a record outside the picture (all checked before any is applied). On failure the
// picture is as it was, except that a delta header of a new size has already replaced the picture
// and the buffer by blank ones of that size, and that a keyframe of the picture's size, decoded
// straight into it, may have written some of its rows before the decoder refused what follows its
// pixel data.
int receiveframe(Socket socket, FrameReceiver& receiver);

// Receives exactly `count` bytes into `destination` on the reader's connection, as recvall()
// does: 0, or non-zero after whatever message the reader gives for why it could not.
using ReadExactly = std::function<int(uint8_t* destination, int count)>;

// receiveframe() reading through `read` instead of recvall() on a socket.
int receiveframe(const ReadExactly& read, FrameReceiver& receiver);

// Makes a zeroed width x height picture in the image data block layout into *picture. 0 on
// success; 1 after "cvCreateImage() failed.\n" (a size outside ispicturesize() or no memory),
// *picture then untouched.
int makepicture(int width, int height, cv::Mat* picture);

// Makes a zero-filled receive buffer of blocksize(picture) + 7 bytes into *buffer. 0 on success;
// 1 after printing `failed` (no memory), *buffer then untouched. `failed` is the caller's fixed
// text, such as "calloc() failed.\n": it names the call the programs once made, and users and
// scripts know the failure by it.
int makerecvbuf(const cv::Mat& picture, const char* failed, std::vector<uint8_t>* buffer);
