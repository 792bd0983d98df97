// The settings files OrrelinSrv.txt and OrrelinCli.txt: bare values, one per line, in a fixed
// order, with comment lines anywhere.
#pragma once

#include <cstdio>

static_assert(sizeof(int) == 4, "settings are 32-bit signed integers");

constexpr int kConfigTextSize = 256;  // bytes of a text setting and of the line buffer
constexpr const char* kServerConfigFile = "OrrelinSrv.txt";
constexpr const char* kClientConfigFile = "OrrelinCli.txt";

// The server's ten settings, in file order. Filled once by loadserverconfig(); no range is
// checked, so each user of a setting decides what an odd value does.
struct ServerConfig {
    int camid;                   // index of the camera to open (0)
    int width;                   // frame width requested from the camera (640)
    int height;                  // frame height requested from the camera (480)
    int threshold;               // a group changes when its summed difference exceeds 3x this (3)
    int divisor;                 // method 1: a delta may grow to imageSize / divisor bytes (4)
    int period;                  // seconds between periodic keyframes (1)
    int quality;                 // JPEG quality handed to the encoder (95)
    int method;                  // 1: divisor budget; anything else: JPEG-size budget (0)
    int timeout;                 // milliseconds of one wait for the socket to take data (0)
    char port[kConfigTextSize];  // TCP port to listen on, as decimal text ("27254")
};

// The client's five settings, in file order. Filled once by loadclientconfig(); width and
// height then follow the size of the picture being shown.
struct ClientConfig {
    int width;                      // width of the window and of the first picture (640)
    int height;                     // height of the window and of the first picture (480)
    int timeout;                    // milliseconds of one wait for the socket to be readable (0)
    char address[kConfigTextSize];  // server address, dotted decimal IPv4 ("127.0.0.1")
    char port[kConfigTextSize];     // server port, as decimal text ("27254")
};

// Reads on to the next line of `file` that is not a comment, into `line` (kConfigTextSize
// bytes). A line is at most 255 characters, newline included; a longer one is read in pieces,
// each judged as a line of its own. Comment lines begin with '%', '#' or "//" in their very first
// characters. Returns true when it delivered a usable line; false when reading failed (end of
// file, or an error) or the line begins with '$'. A failed read leaves `line` as it was, so the
// caller can still convert the last line read.
bool nextconfigline(FILE* file, char* line);

// Sets the defaults of `config`, then reads `filename` over them. Every problem is reported on
// standard output and costs only the setting concerned; the result is always 0. A name that is
// not a readable regular file (missing, a directory, a FIFO) counts as no file at all:
// "Configuration file not found.\n", and every default stays.
int loadserverconfig(ServerConfig& config, const char* filename = kServerConfigFile);
int loadclientconfig(ClientConfig& config, const char* filename = kClientConfigFile);
