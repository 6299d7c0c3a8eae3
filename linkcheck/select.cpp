// T8 as Grabvar's link selection reads it: upper-cased; "P" anywhere means
// the parallel link, read as LPT<number>; else "COM" anywhere, read as
// COM<number>; else G<number>. A number above 4 is the port address itself.
// The number is read by the same conversion as the program's (the letters
// at the start, blanks, then decimal, octal or hexadecimal, kept in 16
// bits); when it cannot be read it counts as 0.
#include "linkcheck/select.h"

#include "connectors/ports.h"
#include "platform/dos.h"

#include <cctype>
#include <cstdio>

namespace linkcheck {

namespace {

// letters then a number, read by the program's own conversion ("LPT%i");
// 0 when it does not match, as the program's variable keeps its 0.
int16_t number_after(const std::string &text, const char *letters) {
    int16_t i = 0;
    dos::sscanf(text.c_str(), (std::string(letters) + "%i").c_str(), &i);
    return i;
}

uint16_t standard_base(const std::string &name) { return pc::standard_port(name)->base; }

std::string hex(uint16_t value) {
    char text[8];
    std::snprintf(text, sizeof text, "0x%X", unsigned(value));
    return text;
}

}  // namespace

Choice choose(const char *t8) {
    Choice c;
    if (!t8) return c;
    std::string value = t8;
    for (char &ch : value) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));

    if (value.find('P') != std::string::npos) {
        const int16_t i = number_after(value, "LPT");
        c.cable = Cable::Parallel;
        if (i > 4) {
            c.base = static_cast<uint16_t>(i);
        } else if (i < 0 || i > 3) {
            c.error = "Grabvar refuses it: the parallel link's port number must be 0 to 3";
        } else {
            c.base = standard_base("LPT" + std::to_string(i));
        }
    } else if (value.find("COM") != std::string::npos) {
        const int16_t i = number_after(value, "COM");
        c.cable = Cable::SerialLines;
        if (i > 4) {
            c.base = static_cast<uint16_t>(i);
        } else if (i < 1) {
            c.error = "Grabvar refuses it: the serial link's port number must be 1 to 4";
        } else {
            c.base = standard_base("COM" + std::to_string(i));
        }
    } else {
        const int16_t i = number_after(value, "G");
        c.cable = Cable::GraphLink;
        if (i < 1 || i > 4) {
            c.error = "Grabvar refuses it: the Graph link's port number must be 1 to 4";
        } else {
            c.base = standard_base("COM" + std::to_string(i));
        }
    }
    return c;
}

std::string describe(const Choice &choice) {
    const std::string port = pc::port_label(choice.base);
    switch (choice.cable) {
    case Cable::Parallel: return "two-wire cable on " + port;
    case Cable::SerialLines: return "two-wire cable on the modem lines of " + port;
    case Cable::GraphLink: return "Graph link on " + port + ", 9600 baud, 8N1";
    }
    return port;
}

const pc::PortBinding *find_binding(const Choice &choice,
                                    const std::vector<pc::PortBinding> &bindings,
                                    std::string *why) {
    const bool uart = choice.cable != Cable::Parallel;
    const pc::Model wanted = uart ? pc::Model::Uart : pc::Model::Parallel;
    auto model_name = [](pc::Model m) {
        return m == pc::Model::Uart ? "a serial port (UART)" : "a parallel port";
    };
    // Grabvar touches the ports of the model it expects at the base.
    const uint32_t first = choice.base, end = first + pc::port_count(wanted);
    for (const pc::PortBinding &b : bindings) {
        if (b.base >= end || uint32_t(b.base) + pc::port_count(b.model) <= first) continue;
        if (b.model == wanted && b.base == choice.base) return &b;
        if (why) {
            *why = "T8 wants " + std::string(model_name(wanted)) + " at " + hex(choice.base) +
                   ", but GRABVAR_PORTS makes " + model_name(b.model) + " at " + hex(b.base) +
                   " (" + b.device() + ")";
            // A kind that serves both models makes the one its base says.
            if (b.kind->serves(pc::Model::Parallel) && b.kind->serves(pc::Model::Uart) &&
                b.base == choice.base)
                *why += "; " + std::string(b.kind->what) +
                        (uart ? " makes a serial port only at COM1-COM4's bases"
                              : " at COM1-COM4's bases makes a serial port");
        }
        return nullptr;
    }
    if (why) {
        *why = "nothing is bound at " + hex(choice.base) +
               ": Grabvar would read an empty bus there and wait for ever (bind it: "
               "GRABVAR_PORTS=" + hex(choice.base) + "=DEVICE)";
    }
    return nullptr;
}

}  // namespace linkcheck
