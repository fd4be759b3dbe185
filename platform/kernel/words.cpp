#include "platform/kernel/words.h"

namespace platform {

namespace {

bool Is_Blank(char c) { return c == ' ' || c == '\t' || c == '\n'; }

// Inside double quotes a backslash escapes only these.
bool Is_Dquote_Escapable(char c) { return c == '$' || c == '`' || c == '"' || c == '\\' || c == '\n'; }

}  // namespace

std::vector<std::string> Split_Words(std::string_view text) {
    std::vector<std::string> words;
    std::string word;
    // A word exists once any part of it was seen, so '' and "" give an
    // empty word rather than nothing.
    bool in_word = false;
    std::size_t i = 0;
    const std::size_t n = text.size();
    while (i < n) {
        const char c = text[i];
        if (Is_Blank(c)) {
            if (in_word) {
                words.push_back(std::move(word));
                word.clear();
                in_word = false;
            }
            ++i;
        } else if (c == '\\') {
            if (i + 1 == n) {
                word += '\\';
                in_word = true;
                ++i;
            } else if (text[i + 1] == '\n') {
                i += 2;  // line continuation: neither a character nor a separator
            } else {
                word += text[i + 1];
                in_word = true;
                i += 2;
            }
        } else if (c == '\'') {
            in_word = true;
            ++i;
            while (i < n && text[i] != '\'') word += text[i++];
            if (i < n) ++i;
        } else if (c == '"') {
            in_word = true;
            ++i;
            while (i < n && text[i] != '"') {
                if (text[i] == '\\' && i + 1 < n && Is_Dquote_Escapable(text[i + 1])) {
                    if (text[i + 1] != '\n') word += text[i + 1];
                    i += 2;
                } else {
                    word += text[i++];
                }
            }
            if (i < n) ++i;
        } else {
            word += c;
            in_word = true;
            ++i;
        }
    }
    if (in_word) words.push_back(std::move(word));
    return words;
}

}  // namespace platform
