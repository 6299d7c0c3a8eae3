#include "connectors/ports.h"

#include "platform/registers.h"

#include <cctype>
#include <cstdio>
#include <iterator>

namespace pc {

namespace {

// The parallel bases, numbered from LPT0 (0x3BC, the port of a monochrome
// display card); 0x478 is a fourth base with no Linux device of its own.
// The serial ports' interrupt lines as this PC's card is jumpered: COM1 on
// IRQ 4, COM2 to COM4 sharing IRQ 3.
constexpr StandardPort kPorts[] = {
    {"LPT0", 0x3BC, Model::Parallel, -1, "/dev/parport2"},
    {"LPT1", 0x378, Model::Parallel, -1, "/dev/parport0"},
    {"LPT2", 0x278, Model::Parallel, -1, "/dev/parport1"},
    {"LPT3", 0x478, Model::Parallel, -1, nullptr},
    {"COM1", 0x3F8, Model::Uart, 4, "/dev/ttyS0"},
    {"COM2", 0x2F8, Model::Uart, 3, "/dev/ttyS1"},
    {"COM3", 0x3E8, Model::Uart, 3, "/dev/ttyS2"},
    {"COM4", 0x2E8, Model::Uart, 3, "/dev/ttyS3"},
};

}  // namespace

const StandardPort *standard_ports_begin() { return std::begin(kPorts); }
const StandardPort *standard_ports_end() { return std::end(kPorts); }

const StandardPort *standard_port(uint16_t base) {
    for (const StandardPort &p : kPorts) {
        if (p.base == base) return &p;
    }
    return nullptr;
}

const StandardPort *standard_port(const std::string &name) {
    std::string upper;
    for (char c : name) upper += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    for (const StandardPort &p : kPorts) {
        if (upper == p.name) return &p;
    }
    return nullptr;
}

uint16_t port_count(Model model) { return model == Model::Uart ? hw::UART_PORTS : hw::LPT_PORTS; }

std::string port_label(uint16_t base) {
    char text[32];
    if (const StandardPort *p = standard_port(base)) {
        std::snprintf(text, sizeof text, "%s (0x%X)", p->name, base);
    } else {
        std::snprintf(text, sizeof text, "port 0x%X", base);
    }
    return text;
}

int uart_irq(uint16_t base) {
    const StandardPort *p = standard_port(base);
    return p && p->model == Model::Uart ? p->irq : -1;
}

}  // namespace pc
