// A prompt at a POSIX terminal, its answer hidden by turning the terminal's echo off.
#include <termios.h>
#include <unistd.h>

#include <cstdio>

#include "hub/hiddenprompt.h"

struct HiddenPrompt::Terminal {
    termios shown{};
};

HiddenPrompt::HiddenPrompt(const std::string& prompt) {
    termios shown{};
    if (!isatty(STDIN_FILENO) || tcgetattr(STDIN_FILENO, &shown) != 0) {
        return;
    }
    terminal_ = std::make_unique<Terminal>(Terminal{shown});
    termios hidden = shown;
    hidden.c_lflag &= ~tcflag_t(ECHO);
    printf("%s", prompt.c_str());
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &hidden);
}

HiddenPrompt::~HiddenPrompt() {
    if (terminal_ == nullptr) {
        return;
    }
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &terminal_->shown);
    printf("\n");
}
