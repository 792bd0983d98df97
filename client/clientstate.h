// The client's module-level state: its settings, the picture it shows, the buffer that receives
// delta payloads and its connection to the server.
#pragma once

#include <cstdint>
#include <opencv2/core.hpp>
#include <vector>

#include "common/config.h"
#include "common/platform.h"

struct ClientState {
    // Settings from OrrelinCli.txt; after start-up width and height follow the size of `image`.
    ClientConfig config{};
    // The picture shown in "Client", in the image data block layout of createpicture(), so that
    // record offsets name the same bytes as on the server.
    cv::Mat image;
    // Receives delta payloads: blocksize(image) + 7 bytes, replaced whenever the size changes.
    std::vector<uint8_t> recvbuf;
    // The connection to the server; kInvalidSocket while there is none.
    Socket connsocket = kInvalidSocket;
};

// The one state the program runs on.
extern ClientState client;

// Makes a zeroed width x height picture in the image data block layout into *picture. 0 on
// success; 1 after "cvCreateImage() failed.\n" (a size outside ispicturesize() or no memory),
// *picture then untouched.
int makepicture(int width, int height, cv::Mat* picture);

// Makes a zero-filled receive buffer of blocksize(picture) + 7 bytes into *buffer. 0 on success;
// 1 after printing `failed` (no memory), *buffer then untouched.
int makerecvbuf(const cv::Mat& picture, const char* failed, std::vector<uint8_t>* buffer);
