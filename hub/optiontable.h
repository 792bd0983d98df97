// The options of OrrelinHub's command line as one table: what parseoptions() reads each with,
// and what --help says of it. For options.cpp, which reads the command line through it.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <string>
#include <vector>

#include "hub/options.h"

// What the options read so far set, and what the checks after the last one need.
struct OptionReading {
    HubCommand command = HubCommand::kServe;
    HubOptions options;
    bool listengiven = false;
    bool upstreamgiven = false;
    bool recordgiven = false;
    boost::asio::ip::address listenaddress = boost::asio::ip::make_address_v4("127.0.0.1");
};

// Stores the value of the option `name` (null for an option without one, or an optional one left
// out) into *reading. Empty; or the one line that refuses it.
using OptionSetter = std::string (*)(const std::string& name, const std::string* value,
                                     OptionReading* reading);

// One option of the command line: parseoptions() reads it and --help lists it from here alone.
struct HubOption {
    const char* name;
    const char* argument;  // as --help shows it: "" for none, in brackets when it may be left out
    const char* help;      // its lines in --help, after the column of names
    OptionSetter set;
};

// Every option, in the order --help lists them.
const std::vector<HubOption>& optiontable();

// The option named `name` ("--listen"), or nullptr.
const HubOption* findoption(const std::string& name);
