// The pieces /stats.json and /metrics are made of.
#include "hub/statstext.h"

std::string number(uint64_t value) {
    return std::to_string(value);
}

std::string jsonobject(const std::vector<ByKind>& values) {
    std::string out = "{";
    for (const ByKind& entry : values) {
        // `out` starts as the opening brace alone, so a size above 1 means that an entry came
        // before and a comma is due. Kinds are not escaped, so they must be plain words.
        out += (out.size() > 1 ? ", \"" : "\"") + std::string(entry.kind) +
               "\": " + number(entry.value);
    }
    return out + "}";
}

std::string metric(const char* name, const char* type, const char* help,
                   const std::string& samples) {
    // `samples` must end its own last line, as the next metric is appended directly.
    return std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n" +
           samples;
}

std::string samples(const char* name, const std::string& labels,
                    const std::vector<ByKind>& values) {
    std::string out;
    for (const ByKind& entry : values) {
        // The comma joins the caller's labels to the kind; without labels the line reads
        // name{kind="origin"} 3.
        out += std::string(name) + "{" + labels + (labels.empty() ? "" : ",") + "kind=\"" +
               entry.kind + "\"} " + number(entry.value) + "\n";
    }
    return out;
}

std::string sample(const char* name, const std::string& labels, uint64_t value) {
    return std::string(name) + (labels.empty() ? "" : "{" + labels + "}") + " " + number(value) +
           "\n";
}
