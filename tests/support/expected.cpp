#include "support/expected.h"

#include <gtest/gtest.h>

#include <regex>

namespace expected {

std::string percent_to(int n, int k) {
    std::string s = "    ";
    for (int j = 0; j < k; ++j) {
        const std::string value = std::to_string(j * 100 / n);
        s += "\b\b\b\b" + std::string(value.size() < 2 ? 1 : 0, ' ') + value + "% ";
    }
    return s;
}

std::string percent(int n) { return percent_to(n, n) + "\b\b\b\b"; }

std::string receiving(const std::string &name) {
    return "\rRecieving ...\rRecieving " + name + "...";
}

std::string received(const std::string &name, int size) {
    return receiving(name) + percent(size) + "OK  \n";
}

void expect_text(const std::string &got, const std::string &want) {
    if (got == want) return;
    size_t at = 0;
    while (at < got.size() && at < want.size() && got[at] == want[at]) ++at;
    const size_t from = at < 40 ? 0 : at - 40;
    ADD_FAILURE() << "console text differs at byte " << at << " of " << got.size() << " (want "
                  << want.size() << ")\n  got:  ..." << ::testing::PrintToString(got.substr(from, 120))
                  << "\n  want: ..." << ::testing::PrintToString(want.substr(from, 120));
}

::testing::AssertionResult has_lines_in_order(const std::string &text,
                                              const std::vector<std::string> &patterns) {
    size_t from = 0;
    for (const std::string &p : patterns) {
        const std::regex line("(^|\n)" + p + "\n");
        std::smatch m;
        const std::string rest = text.substr(from);
        if (!std::regex_search(rest, m, line))
            return ::testing::AssertionFailure() << "no line /" << p << "/ after offset " << from
                                                 << " in:\n" << text;
        from += static_cast<size_t>(m.position(0) + m.length(0)) - 1;
    }
    return ::testing::AssertionSuccess();
}

calc::Variable synth(calc::Model m, uint8_t type, const std::string &name, uint16_t size) {
    calc::Variable v;
    std::string error;
    EXPECT_TRUE(calc::make_variable(m, type, name, size, v, &error)) << error;
    return v;
}

Bytes whole(calc::Model m, const calc::Variable &v) { return calc::make_var_file(m, {v}); }

Bytes partial(calc::Model m, const calc::Variable &v, size_t parts) {
    calc::Variable got;
    got.header = v.header;
    got.data.assign(v.data.begin(), v.data.begin() + static_cast<long>(parts));
    Bytes f = calc::make_var_file(m, {got});
    f.resize(f.size() - 2);
    f[53] = static_cast<uint8_t>(v.header.size() + 2);
    f[54] = static_cast<uint8_t>((v.header.size() + 2) >> 8);
    return f;
}

}  // namespace expected
