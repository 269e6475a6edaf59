// messages.h: every line vorlix prints as a message, from the program's own table, for
// tests and fuzz targets that check that a run printed nothing else.
#pragma once

#include "common/messages.h"

#include <string>

// Messages followed by a line holding a name.
inline bool message_takes_name(const std::string& line) {
    for (const MessageInfo& m : MESSAGES)
        if (m.takes_name && line == m.text) return true;
    return false;
}

inline bool is_known_message(const std::string& line) {
    for (const MessageInfo& m : MESSAGES)
        if (line == m.text) return true;
    return false;
}

// The text of a message, for the expectations of tests.
inline std::string text_of(Message message) {
    return message_info(message).text;
}
