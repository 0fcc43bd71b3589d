#include "JsonWriter.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QStringView>

#include <charconv>
#include <cmath>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

// Whole numbers up to this size print as their digits in Qt's writer as in
// ours; anything else goes to Qt's writer.
constexpr double kLargestExactWhole = 9007199254740992.0; // 2^53

// Writes into a QByteArray through a cursor, growing it by doubling; the
// array is cut to what was written at the end.
class Out
{
public:
    explicit Out(QByteArray &array) : m_array(array), m_start(array.size())
    {
        m_array.resize(m_start + 256);
        m_cursor = m_array.data() + m_start;
        m_end = m_array.data() + m_array.size();
    }

    // Room for n more bytes at the cursor.
    char *reserve(qsizetype n)
    {
        if (m_end - m_cursor < n) {
            const qsizetype at = m_cursor - m_array.data();
            qsizetype size = m_array.size() * 2;
            while (size - at < n)
                size *= 2;
            m_array.resize(int(size));
            m_cursor = m_array.data() + at;
            m_end = m_array.data() + m_array.size();
        }
        return m_cursor;
    }
    void advance(char *to) { m_cursor = to; }

    void put(const char *text, qsizetype n)
    {
        std::memcpy(reserve(n), text, size_t(n));
        m_cursor += n;
    }
    template <size_t N> void put(const char (&text)[N]) { put(text, qsizetype(N - 1)); }
    void spaces(int indent)
    {
        const qsizetype n = 4 * qsizetype(indent);
        std::memset(reserve(n), ' ', size_t(n));
        m_cursor += n;
    }

    void finish() { m_array.resize(int(m_cursor - m_array.data())); }
    void discard() { m_array.resize(int(m_start)); }

private:
    QByteArray &m_array;
    qsizetype m_start;
    char *m_cursor;
    char *m_end;
};

char hexDigit(unsigned v)
{
    return char(v < 10 ? '0' + v : 'a' + v - 10);
}

// A string's text between quotes, escaped as Qt escapes it: the quote, the
// backslash and control characters as JSON escapes, everything else as UTF-8,
// and a surrogate without its partner as a \u escape of its own.
void putString(Out &out, QStringView s)
{
    // At most six bytes per code unit (a \u escape), plus the two quotes.
    char *p = out.reserve(6 * s.size() + 2);
    *p++ = '"';
    const char16_t *src = s.utf16();
    const char16_t *const end = src + s.size();
    while (src != end) {
#if defined(__SSE2__)
        // Eight code units at a time while they are all plain ASCII, which
        // needs no escape: narrowed to bytes as they stand. Units from
        // 0x8000 up compare as negative, so below 0x20.
        while (end - src >= 8) {
            const __m128i units = _mm_loadu_si128(reinterpret_cast<const __m128i *>(src));
            const __m128i special =
                _mm_or_si128(_mm_or_si128(_mm_cmplt_epi16(units, _mm_set1_epi16(0x20)),
                                          _mm_cmpgt_epi16(units, _mm_set1_epi16(0x7f))),
                             _mm_or_si128(_mm_cmpeq_epi16(units, _mm_set1_epi16('"')),
                                          _mm_cmpeq_epi16(units, _mm_set1_epi16('\\'))));
            if (_mm_movemask_epi8(special) != 0)
                break;
            _mm_storel_epi64(reinterpret_cast<__m128i *>(p), _mm_packus_epi16(units, units));
            src += 8;
            p += 8;
        }
        if (src == end)
            break;
#endif
        const char16_t u = *src++;
        if (u < 0x80) {
            if (u >= 0x20 && u != '"' && u != '\\') {
                *p++ = char(u);
                continue;
            }
            *p++ = '\\';
            switch (u) {
            case '"':
                *p++ = '"';
                break;
            case '\\':
                *p++ = '\\';
                break;
            case '\b':
                *p++ = 'b';
                break;
            case '\f':
                *p++ = 'f';
                break;
            case '\n':
                *p++ = 'n';
                break;
            case '\r':
                *p++ = 'r';
                break;
            case '\t':
                *p++ = 't';
                break;
            default:
                *p++ = 'u';
                *p++ = '0';
                *p++ = '0';
                *p++ = hexDigit(u >> 4);
                *p++ = hexDigit(u & 0xf);
            }
        } else if (u < 0x800) {
            *p++ = char(0xc0 | (u >> 6));
            *p++ = char(0x80 | (u & 0x3f));
        } else if (u < 0xd800 || u >= 0xe000) {
            *p++ = char(0xe0 | (u >> 12));
            *p++ = char(0x80 | ((u >> 6) & 0x3f));
            *p++ = char(0x80 | (u & 0x3f));
        } else if (u < 0xdc00 && src != end && *src >= 0xdc00 && *src < 0xe000) {
            const char32_t c =
                0x10000 + ((char32_t(u) - 0xd800) << 10) + (char32_t(*src++) - 0xdc00);
            *p++ = char(0xf0 | (c >> 18));
            *p++ = char(0x80 | ((c >> 12) & 0x3f));
            *p++ = char(0x80 | ((c >> 6) & 0x3f));
            *p++ = char(0x80 | (c & 0x3f));
        } else {
            *p++ = '\\';
            *p++ = 'u';
            *p++ = hexDigit(u >> 12);
            *p++ = hexDigit((u >> 8) & 0xf);
            *p++ = hexDigit((u >> 4) & 0xf);
            *p++ = hexDigit(u & 0xf);
        }
    }
    *p++ = '"';
    out.advance(p);
}

struct Member;
bool putObjectContent(Out &out, const QJsonObject &object, int indent, const Member *set = nullptr);
bool putArrayContent(Out &out, const QJsonArray &array, int indent);

// False when the value is a number this writer leaves to Qt's.
bool putValue(Out &out, const QJsonValue &value, int indent)
{
    switch (value.type()) {
    case QJsonValue::Bool:
        if (value.toBool())
            out.put("true");
        else
            out.put("false");
        return true;
    case QJsonValue::Double: {
        const double d = value.toDouble();
        if (!(std::fabs(d) < kLargestExactWhole) || d != std::trunc(d))
            return false;
        char *p = out.reserve(24);
        out.advance(std::to_chars(p, p + 24, static_cast<long long>(d)).ptr);
        return true;
    }
    case QJsonValue::String:
        putString(out, value.toString());
        return true;
    case QJsonValue::Array:
        out.put("[\n");
        if (!putArrayContent(out, value.toArray(), indent + 1))
            return false;
        out.spaces(indent);
        out.put("]");
        return true;
    case QJsonValue::Object:
        out.put("{\n");
        if (!putObjectContent(out, value.toObject(), indent + 1))
            return false;
        out.spaces(indent);
        out.put("}");
        return true;
    case QJsonValue::Null:
    case QJsonValue::Undefined:
        break;
    }
    out.put("null");
    return true;
}

// A member that the object is written as holding: it takes the place of the
// object's own member of that key, or goes where Qt would insert it (keys
// stay in the order of their UTF-16 code units).
struct Member
{
    const QString &key;
    const QJsonValue &value;
};

bool putMember(Out &out, const QString &key, const QJsonValue &value, int indent, bool &first)
{
    if (!first)
        out.put(",\n");
    first = false;
    out.spaces(indent);
    putString(out, key);
    out.put(": ");
    return putValue(out, value, indent);
}

bool putObjectContent(Out &out, const QJsonObject &object, int indent, const Member *set)
{
    bool first = true;
    const auto end = object.constEnd();
    for (auto it = object.constBegin(); it != end; ++it) {
        const QString key = it.key();
        if (set) {
            const int order = QStringView(set->key).compare(QStringView(key));
            if (order <= 0) {
                if (!putMember(out, set->key, set->value, indent, first))
                    return false;
                set = nullptr;
                if (order == 0)
                    continue;
            }
        }
        if (!putMember(out, key, it.value(), indent, first))
            return false;
    }
    if (set && !putMember(out, set->key, set->value, indent, first))
        return false;
    if (!first)
        out.put("\n");
    return true;
}

bool putArrayContent(Out &out, const QJsonArray &array, int indent)
{
    const int count = array.size();
    for (int i = 0; i < count; ++i) {
        out.spaces(indent);
        if (!putValue(out, array.at(i), indent))
            return false;
        if (i + 1 == count)
            out.put("\n");
        else
            out.put(",\n");
    }
    return true;
}

} // namespace

void JsonWriter::appendIndented(QByteArray &array, const QJsonDocument &doc)
{
    if (doc.isNull()) {
        array += doc.toJson();
        return;
    }
    Out out(array);
    bool written;
    if (doc.isObject()) {
        out.put("{\n");
        written = putObjectContent(out, doc.object(), 1);
        out.put("}\n");
    } else {
        out.put("[\n");
        written = putArrayContent(out, doc.array(), 1);
        out.put("]\n");
    }
    if (written) {
        out.finish();
        return;
    }
    out.discard();
    array += doc.toJson();
}

void JsonWriter::appendIndented(QByteArray &array, const QJsonObject &object, const QString &key,
                                const QJsonValue &value)
{
    Out out(array);
    const Member set{key, value};
    out.put("{\n");
    if (putObjectContent(out, object, 1, &set)) {
        out.put("}\n");
        out.finish();
        return;
    }
    out.discard();
    QJsonObject copy = object;
    copy.insert(key, value);
    array += QJsonDocument(copy).toJson();
}
