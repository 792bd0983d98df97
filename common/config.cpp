// The settings files OrrelinSrv.txt and OrrelinCli.txt.
#include "common/config.h"

#include <cstring>

#include "common/platform.h"

namespace {

// One setting of a file: a number converted with "%d" or a text converted with "%255s".
struct Setting {
    int* number;  // the numeric setting, or nullptr
    char* text;   // the text setting (kConfigTextSize bytes), or nullptr
};

// Reads one line of at most kConfigTextSize - 1 characters, newline included, and ends it with a
// zero byte. A CR LF line end reads as a single newline, as a text-mode read does everywhere.
// Returns false, leaving `line` untouched, when the file ends (or fails) before a character.
bool readline(FILE* file, char* line) {
    int length = 0;
    while (length < kConfigTextSize - 1) {
        int c = getc(file);
        if (c == EOF) {
            break;
        }
        if (c == '\r') {
            const int next = getc(file);
            if (next == '\n') {
                c = '\n';
            } else if (next != EOF) {
                ungetc(next, file);
            }
        }
        line[length++] = static_cast<char>(c);
        if (c == '\n') {
            break;
        }
    }
    if (length == 0) {
        return false;
    }
    line[length] = '\0';
    return true;
}

bool iscomment(const char* line) {
    return line[0] == '%' || line[0] == '#' || (line[0] == '/' && line[1] == '/');
}

void invalidfile() {
    printf("Invalid configuration file.\n");
}

// The steps both loaders share once the defaults are in place.
void loadsettings(const char* filename, const Setting* settings, int count) {
    // Only a regular file counts: a directory would read as an empty file, and a FIFO would
    // hold the program in its open for good.
    FILE* file = openregularfile(filename);
    if (file == nullptr) {
        printf("Configuration file not found.\n");
        return;
    }
    char line[kConfigTextSize] = {};
    for (int i = 0; i < count; ++i) {
        if (!nextconfigline(file, line)) {
            invalidfile();
        }
        const Setting& setting = settings[i];
        const int converted = setting.number != nullptr ? sscanf(line, "%d", setting.number)
                                                        : sscanf(line, "%255s", setting.text);
        if (converted != 1) {
            invalidfile();
        }
    }
    if (fclose(file) != 0) {
        printf("fclose() failed.\n");
    }
}

void settext(char* field, const char* text) {
    memset(field, 0, kConfigTextSize);
    strncpy(field, text, kConfigTextSize - 1);
}

}  // namespace

bool nextconfigline(FILE* file, char* line) {
    bool read = readline(file, line);
    while (read && iscomment(line)) {
        read = readline(file, line);
    }
    return read && line[0] != '$';
}

int loadserverconfig(ServerConfig& config, const char* filename) {
    config.camid = 0;
    config.width = 640;
    config.height = 480;
    config.threshold = 3;
    config.divisor = 4;
    config.period = 1;
    config.quality = 95;
    config.method = 0;
    config.timeout = 0;
    settext(config.port, "27254");
    const Setting settings[] = {
        {&config.camid, nullptr},     {&config.width, nullptr},   {&config.height, nullptr},
        {&config.threshold, nullptr}, {&config.divisor, nullptr}, {&config.period, nullptr},
        {&config.quality, nullptr},   {&config.method, nullptr},  {&config.timeout, nullptr},
        {nullptr, config.port},
    };
    loadsettings(filename, settings, sizeof settings / sizeof settings[0]);
    return 0;
}

int loadclientconfig(ClientConfig& config, const char* filename) {
    config.width = 640;
    config.height = 480;
    config.timeout = 0;
    settext(config.address, "127.0.0.1");
    settext(config.port, "27254");
    const Setting settings[] = {
        {&config.width, nullptr},  {&config.height, nullptr}, {&config.timeout, nullptr},
        {nullptr, config.address}, {nullptr, config.port},
    };
    loadsettings(filename, settings, sizeof settings / sizeof settings[0]);
    return 0;
}
