#include "OutsideJson.h"

#include <QDebug>
#include <QJsonParseError>

#include <array>
#include <cmath>
#include <cstring>
#include <list>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace {

// Deeper than Qt's own limit (1024), so that every document Qt accepts is
// scanned whole.
constexpr size_t kMaxDepth = 4096;
// Objects with up to this many keys are searched in a row; larger ones get a
// hash set.
constexpr size_t kLinearKeys = 8;

int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

void appendUtf8(std::string &out, uint32_t code)
{
    if (code < 0x80) {
        out += char(code);
    } else if (code < 0x800) {
        out += char(0xc0 | (code >> 6));
        out += char(0x80 | (code & 0x3f));
    } else if (code < 0x10000) {
        out += char(0xe0 | (code >> 12));
        out += char(0x80 | ((code >> 6) & 0x3f));
        out += char(0x80 | (code & 0x3f));
    } else {
        out += char(0xf0 | (code >> 18));
        out += char(0x80 | ((code >> 12) & 0x3f));
        out += char(0x80 | ((code >> 6) & 0x3f));
        out += char(0x80 | (code & 0x3f));
    }
}

// A string body with escapes, resolved into UTF-8 so that it compares with the
// bodies that have none. Surrogate pairs join into one character; a lone
// surrogate keeps its own three bytes, which valid UTF-8 text never holds.
// Escapes Qt refuses are kept as they stand: Qt refuses the document anyway.
std::string resolveEscapes(std::string_view body)
{
    std::string out;
    out.reserve(body.size());
    for (size_t i = 0; i < body.size(); ++i) {
        const char c = body[i];
        if (c != '\\' || i + 1 >= body.size()) {
            out += c;
            continue;
        }
        const char e = body[++i];
        switch (e) {
        case 'b':
            out += '\b';
            continue;
        case 'f':
            out += '\f';
            continue;
        case 'n':
            out += '\n';
            continue;
        case 'r':
            out += '\r';
            continue;
        case 't':
            out += '\t';
            continue;
        case 'u':
            break;
        default:
            out += e;
            continue;
        }
        auto unit = [&](size_t at) -> int {
            if (at + 4 > body.size())
                return -1;
            int value = 0;
            for (size_t k = at; k < at + 4; ++k) {
                const int digit = hexValue(body[k]);
                if (digit < 0)
                    return -1;
                value = value * 16 + digit;
            }
            return value;
        };
        const int high = unit(i + 1);
        if (high < 0) {
            out += "\\u";
            continue;
        }
        i += 4;
        uint32_t code = uint32_t(high);
        if (high >= 0xd800 && high < 0xdc00 && i + 2 < body.size() && body[i + 1] == '\\' &&
            body[i + 2] == 'u') {
            const int low = unit(i + 3);
            if (low >= 0xdc00 && low < 0xe000) {
                code = 0x10000 + ((uint32_t(high) - 0xd800) << 10) + (uint32_t(low) - 0xdc00);
                i += 6;
            }
        }
        appendUtf8(out, code);
    }
    return out;
}

// The keys of one open object: the first few in a row inside the set itself,
// so that a small object costs no allocation, then in a hash set.
class KeySet
{
public:
    // False when the object already has the key.
    bool insert(std::string_view key)
    {
        if (m_hashed.empty()) {
            for (size_t i = 0; i < m_count; ++i)
                if (m_first[i] == key)
                    return false;
            if (m_count < kLinearKeys) {
                m_first[m_count++] = key;
                return true;
            }
            m_hashed.insert(m_first.begin(), m_first.end());
        }
        return m_hashed.insert(key).second;
    }

private:
    std::array<std::string_view, kLinearKeys> m_first;
    size_t m_count = 0;
    std::unordered_set<std::string_view> m_hashed;
};

struct Level
{
    bool isObject = false;
    bool expectKey = false;
    KeySet keys;
};

// The key text for the log line: short, and printable.
QByteArray printableKey(std::string_view key)
{
    QByteArray text;
    for (char c : key.substr(0, 40))
        text += (uchar(c) >= 0x20 && c != 0x7f) ? c : '?';
    if (key.size() > 40)
        text += "...";
    return text;
}

// Why a key is refused.
enum class KeyFault
{
    Repeated,
    HoldsNul
};

// The offset of the first key that Qt may take for another, or -1; key takes a
// copy of it and fault (both when given) says why. Qt compares keys without
// escapes only up to a NUL byte inside them, so such a key is refused whatever
// its neighbours.
qsizetype scan(const QByteArray &json, std::string *repeated, KeyFault *fault = nullptr)
{
    const char *const begin = json.constData();
    const char *const end = begin + json.size();
    std::vector<Level> stack;
    stack.reserve(8);
    std::list<std::string> resolved; // keys with escapes, alive for the whole scan
    for (const char *p = begin; p < end; ++p) {
        switch (*p) {
        case '{':
        case '[':
            if (stack.size() >= kMaxDepth)
                return -1;
            stack.emplace_back();
            stack.back().isObject = *p == '{';
            stack.back().expectKey = *p == '{';
            break;
        case '}':
        case ']':
            if (stack.empty() || stack.back().isObject != (*p == '}'))
                return -1;
            stack.pop_back();
            break;
        case ',':
            if (!stack.empty() && stack.back().isObject)
                stack.back().expectKey = true;
            break;
        case ':':
            if (!stack.empty())
                stack.back().expectKey = false;
            break;
        case '"': {
            const char *const start = p + 1;
            bool escaped = false;
            // The closing quote is the first one that no backslash escapes.
            for (const char *from = start;;) {
                const auto *quote =
                    static_cast<const char *>(std::memchr(from, '"', size_t(end - from)));
                if (!quote)
                    return -1;
                const auto *slash =
                    static_cast<const char *>(std::memchr(from, '\\', size_t(quote - from)));
                if (!slash) {
                    p = quote;
                    break;
                }
                escaped = true;
                from = slash + 2; // past the escaped character, at most the quote's end
            }
            if (stack.empty() || !stack.back().expectKey)
                break;
            stack.back().expectKey = false;
            std::string_view key(start, size_t(p - start));
            if (!escaped && key.find('\0') != std::string_view::npos) {
                if (repeated)
                    *repeated = std::string(key);
                if (fault)
                    *fault = KeyFault::HoldsNul;
                return qsizetype(start - 1 - begin);
            }
            if (escaped) {
                resolved.push_back(resolveEscapes(key));
                key = resolved.back();
            }
            if (!stack.back().keys.insert(key)) {
                if (repeated)
                    *repeated = std::string(key);
                if (fault)
                    *fault = KeyFault::Repeated;
                return qsizetype(start - 1 - begin);
            }
            break;
        }
        default:
            break; // numbers, literals, blanks: Qt judges them
        }
    }
    return -1;
}

} // namespace

namespace OutsideJson {

qsizetype findRepeatedKey(const QByteArray &json)
{
    return scan(json, nullptr);
}

QJsonDocument parse(const QByteArray &json, ParseError *error)
{
    std::string key;
    KeyFault fault = KeyFault::Repeated;
    const qsizetype at = scan(json, &key, &fault);
    if (at >= 0) {
        const bool nul = fault == KeyFault::HoldsNul;
        qWarning("[%s] refused a JSON document: the key \"%s\" %s (offset %lld)",
                 "OutsideJson::parse", printableKey(key).constData(),
                 nul ? "holds a NUL byte" : "repeats in one object", static_cast<long long>(at));
        if (error)
            *error = ParseError{nul ? QStringLiteral("NUL byte in a key")
                                    : QStringLiteral("repeated key"),
                                at, true};
        return QJsonDocument();
    }
    QJsonParseError qtError;
    QJsonDocument document = QJsonDocument::fromJson(json, &qtError);
    if (qtError.error != QJsonParseError::NoError) {
        if (error)
            *error = ParseError{qtError.errorString(), qtError.offset, false};
        return QJsonDocument();
    }
    if (error)
        *error = ParseError();
    return document;
}

int roundedInt(double number, int low, int high)
{
    const double rounded = std::trunc(number + 0.5);
    if (!(rounded >= low))
        return low;
    if (rounded > high)
        return high;
    return static_cast<int>(rounded);
}

} // namespace OutsideJson
