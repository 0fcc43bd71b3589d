/*
 * Writes and reads the JSON-like bodies that carry SDP in calls, and checks and adjusts the SDP
 * itself. Outgoing texts are searched for characters that would break a string, then set between
 * fixed pieces of text. Incoming bodies are told apart by content type, and an envelope goes
 * through a small recursive reader whose tree yields the SDP and the address fields. Reading a
 * body does not check its SDP; that is a separate call, which tests the text before the SDP parser
 * sees it. Carrying a hold into an answer works on plain lines, without the parser.
 */
#include "sip/sip_envelope.h"

#include "devedaz_utility/devedaz_utility.h"

#include <sofia-sip/sdp.h>
#include <sofia-sip/su_alloc.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

namespace zel {
namespace sip {

const char envelope_content_type[] = "application/vnd.zel.P2P.v1+json";

namespace {

// Each prefix opens four objects and the "sdp" string; write_envelope has to close them with one
// quote and four braces.
const char request_prefix[] =
    R"({"DiscoveryRequest":{"AppData":{"eventType":"p2p_connect_request","eventContent":{"sdp":")";
const char response_prefix[] =
    R"({"DiscoveryResponse":{"AppData":{"eventType":"p2p_connect_request","eventContent":{"sdp":")";

// The unsigned byte keeps UTF-8 bytes from 0x80 up out of the control range; where char is signed
// they would compare as less than 0x20.
bool unsafe(char c)
{
    const auto byte = static_cast<unsigned char>(c);
    return c == '"' || c == '\\' || byte < 0x20 || byte == 0x7f;
}

// Where the text breaks out of a JSON string (npos: nowhere). CR LF pairs
// count as the SDP's line ends when allowed.
std::size_t first_unsafe(std::string_view text, bool line_ends)
{
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (!unsafe(text[i]))
            continue;
        // A pair is skipped as one step, while a CR or LF on its own is still reported: in "a", CR
        // LF, "b", LF the result is 4, the last LF.
        if (line_ends && text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
            ++i;
            continue;
        }
        return i;
    }
    return std::string_view::npos;
}

bool equal_without_case(std::string_view a, std::string_view b)
{
    // The sizes are compared first because std::equal reads as many characters from b as a has.
    // tolower needs the unsigned cast, since a negative char is outside its domain.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

std::string_view trimmed(std::string_view text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    return text;
}

void append_utf8(std::string &out, unsigned code)
{
    // The code must fit one wchar_t. Surrogate pairs are joined into codes above 0xffff before
    // they get here, which takes a 32-bit wchar_t.
    out += devedaz_utility::wide_to_utf8(std::wstring(1, static_cast<wchar_t>(code)));
}

// RFC 4566's token characters.
bool is_token_char(char c)
{
    const auto byte = static_cast<unsigned char>(c);
    return (byte >= '0' && byte <= '9') || (byte >= 'A' && byte <= 'Z') ||
           (byte >= 'a' && byte <= 'z') ||
           std::string_view("!#$%&'*+-.^_`{|}~").find(c) != std::string_view::npos;
}

// Whether a media line after its "m=" follows its grammar: media SP port
// ["/" integer] SP proto *(SP fmt), media and every fmt a token, proto tokens
// and "/", fields parted by spaces; blanks before it, spaces after it.
bool media_line_is_sound(std::string_view line)
{
    std::size_t at = 0;
    // Moves past the longest stretch of matching characters and tells whether there was at least
    // one. A required field is therefore a run that must be true, and an optional one a run whose
    // result is ignored.
    const auto run = [&](auto belongs) {
        const std::size_t from = at;
        while (at < line.size() && belongs(line[at]))
            ++at;
        return at > from;
    };
    const auto space = [](char c) { return c == ' '; };
    const auto digit = [](char c) { return c >= '0' && c <= '9'; };
    run([](char c) { return c == ' ' || c == '\t'; });
    if (!run(is_token_char) || !run(space) || !run(digit))
        return false;
    // The slash is stepped over first, so "4000/2" passes and "4000/" fails for want of a digit.
    if (at < line.size() && line[at] == '/' && (++at, !run(digit)))
        return false;
    if (!run(space) || !run([](char c) { return c == '/' || is_token_char(c); }))
        return false;
    // Each turn takes spaces and then one format. Spaces at the very end are accepted, and a line
    // without formats skips the loop. For "audio 4000 RTP/AVP 0 8" it runs twice and stops at the
    // end; a stray character after a format leaves the position short of it.
    while (run(space))
        if (at < line.size() && !run(is_token_char))
            return false;
    return at == line.size();
}

// Whether the stack's SDP parser can be given the text. It reads up to a NUL
// byte only, and on a media line it takes any character where a format should
// start (a blank left at the end included) for an empty format, adding one
// for ever until memory runs out. So no NUL byte, and every media line, found
// where the parser finds one (after CR or LF and blanks), follows its grammar.
bool sdp_is_safe_to_parse(std::string_view sdp)
{
    if (sdp.find('\0') != std::string_view::npos)
        return false;
    std::size_t start = 0;
    while (start < sdp.size()) {
        // CR and LF each end a line, so a CR LF pair yields an empty piece in between, which
        // passes.
        std::size_t end = sdp.find_first_of("\r\n", start);
        if (end == std::string_view::npos)
            end = sdp.size();
        std::string_view line = sdp.substr(start, end - start);
        start = end + 1;
        while (!line.empty() && (line.front() == ' ' || line.front() == '\t'))
            line.remove_prefix(1);
        if (line.substr(0, 2) == "m=" && !media_line_is_sound(line.substr(2)))
            return false;
    }
    return true;
}

// A recursive descent over one text. The position only moves forward and stays where reading
// failed, which is what parse_json reports. The node count runs over the whole tree, so one reader
// serves one parse. The text is only viewed and must outlive the reader; names and strings are
// copied into the nodes.
class json_reader
{
public:
    explicit json_reader(std::string_view text) : text_(text) {}

    bool value(json_node &node, std::size_t depth)
    {
        // The root has depth 0, so values nested up to depth 32 are read. Checking here, before
        // the recursion goes on, also bounds the stack use. The count rises before it is compared,
        // so node 4096 passes and the next one fails.
        if (depth > json_max_depth || ++nodes_ > json_max_nodes)
            return false;
        skip_space();
        if (at_end())
            return false;
        const char c = text_[pos_];
        if (c == '"') {
            node.type = json_node::string;
            return string(node.text);
        }
        if (c == '-' || (c >= '0' && c <= '9'))
            return number(node);
        if (c == '[' || c == '{')
            return container(node, depth, c == '{');
        struct literal
        {
            std::string_view word;
            json_node::kind type;
            int integer;
        };
        // Only the start of the remaining text is compared, so "trueish" reads as true. Inside a
        // container the leftover "ish" then fails, as neither a comma nor the closing bracket
        // follows.
        for (const literal &entry :
             {literal{"false", json_node::false_value, 0},
              literal{"true", json_node::true_value, 1}, literal{"null", json_node::null_value, 0}})
            if (text_.substr(pos_, entry.word.size()) == entry.word) {
                node.type = entry.type;
                node.integer = entry.integer;
                pos_ += entry.word.size();
                return true;
            }
        return false;
    }

    std::size_t position() const { return pos_; }

private:
    bool at_end() const { return pos_ >= text_.size(); }

    void skip_space()
    {
        // Every control character except NUL counts as blank. Bytes from 0x80 up don't, whether
        // char is signed or not.
        while (!at_end() && text_[pos_] >= 1 && text_[pos_] <= 32)
            ++pos_;
    }

    bool number(json_node &node)
    {
        std::size_t end = pos_;
        // This only gathers characters that may belong to a number. from_chars decides how many
        // really do, and the position moves to where it stopped: "1-2" reads as 1 and leaves "-2"
        // to the caller.
        while (end < text_.size() &&
               std::string_view("+-0123456789.eE").find(text_[end]) != std::string_view::npos)
            ++end;
        double parsed = 0.0;
        const auto result = std::from_chars(text_.data() + pos_, text_.data() + end, parsed);
        if (result.ec == std::errc::invalid_argument)
            return false;
        // Out of range: the infinity or the zero the text stands for.
        if (result.ec == std::errc::result_out_of_range) {
            const std::string_view span = text_.substr(pos_, end - pos_);
            const bool negative = text_[pos_] == '-';
            const bool tiny = span.find("e-") != std::string_view::npos ||
                              span.find("E-") != std::string_view::npos;
            // "1e-400" becomes 0 and "-1e400" negative infinity, so a number too large or too
            // small does not fail the document.
            parsed = tiny ? (negative ? -0.0 : 0.0) : (negative ? -HUGE_VAL : HUGE_VAL);
        }
        pos_ = static_cast<std::size_t>(result.ptr - text_.data());
        node.type = json_node::number;
        node.value = parsed;
        // Converting a double outside int's range is undefined, hence the clamp before the cast:
        // -3.7 gives -3, and infinity gives 2147483647. Clamping would let a NaN through, so it is
        // handled apart.
        if (std::isnan(parsed))
            node.integer = 0;
        else
            node.integer = static_cast<int>(std::clamp<double>(std::trunc(parsed),
                                                               std::numeric_limits<int>::min(),
                                                               std::numeric_limits<int>::max()));
        return true;
    }

    // Four hexadecimal digits at pos (none when they are not all there).
    std::optional<unsigned> hex4(std::size_t pos) const
    {
        // The bound is tested before the loop, so a text ending in the middle of an escape is
        // never read past its end.
        if (pos + 4 > text_.size())
            return std::nullopt;
        unsigned code = 0;
        for (std::size_t i = pos; i < pos + 4; ++i) {
            const char c = text_[i];
            code <<= 4;
            if (c >= '0' && c <= '9')
                code |= static_cast<unsigned>(c - '0');
            else if (c >= 'a' && c <= 'f')
                code |= static_cast<unsigned>(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F')
                code |= static_cast<unsigned>(c - 'A' + 10);
            else
                return std::nullopt;
        }
        return code;
    }

    // pos_ is on the opening quote; an unterminated string ends at the text's end.
    bool string(std::string &out)
    {
        ++pos_;
        while (!at_end() && text_[pos_] != '"') {
            const char c = text_[pos_++];
            if (c != '\\') {
                out += c;
                continue;
            }
            // A backslash as the last character has nothing to escape and is dropped.
            if (at_end())
                break;
            const char escaped = text_[pos_++];
            switch (escaped) {
            case 'b':
                out += '\b';
                break;
            case 'f':
                out += '\f';
                break;
            case 'n':
                out += '\n';
                break;
            case 'r':
                out += '\r';
                break;
            case 't':
                out += '\t';
                break;
            case 'u':
                unicode(out);
                break;
            default:
                // This covers the quote, the backslash and the slash, which stand for themselves.
                // An unknown escape also keeps just its character: "\x" gives "x".
                out += escaped;
                break;
            }
        }
        if (!at_end())
            ++pos_;
        // Always true, even without a closing quote. Within an object or array the missing end is
        // caught by the container, which still needs its own closing bracket; only a string at the
        // root is accepted unterminated.
        return true;
    }

    // After "\u": the code point as UTF-8; 0, a lone low surrogate or a high
    // surrogate without its low one give nothing. Digits that are not there or
    // not hexadecimal give nothing either, and are read as plain characters.
    void unicode(std::string &out)
    {
        const auto code = hex4(pos_);
        if (!code)
            return;
        // The digits are consumed before the code is judged, so a code that yields nothing doesn't
        // leave its digits behind as text.
        pos_ += 4;
        if (*code == 0 || (*code >= 0xdc00 && *code <= 0xdfff))
            return;
        if (*code < 0xd800 || *code > 0xdbff) {
            append_utf8(out, *code);
            return;
        }
        if (text_.substr(pos_, 2) != "\\u")
            return;
        const auto low = hex4(pos_ + 2);
        if (!low || *low < 0xdc00 || *low > 0xdfff)
            return;
        pos_ += 6;
        append_utf8(out, 0x10000 + ((*code - 0xd800) << 10) + (*low - 0xdc00));
    }

    bool container(json_node &node, std::size_t depth, bool is_object)
    {
        const char close = is_object ? '}' : ']';
        node.type = is_object ? json_node::object : json_node::array;
        ++pos_;
        skip_space();
        // Only here may the closing bracket come without a value before it. After a comma the loop
        // requires another value or name, so "[1,]" is refused.
        if (!at_end() && text_[pos_] == close) {
            ++pos_;
            return true;
        }
        for (;;) {
            json_node child;
            if (is_object) {
                skip_space();
                if (at_end() || text_[pos_] != '"' || !string(child.name))
                    return false;
                skip_space();
                if (at_end() || text_[pos_] != ':')
                    return false;
                ++pos_;
            }
            // The child is attached only once it has been read in full. On failure the nodes
            // gathered so far are dropped with the root in parse_json.
            if (!value(child, depth + 1))
                return false;
            node.children.push_back(std::move(child));
            skip_space();
            if (at_end())
                return false;
            if (text_[pos_] == close) {
                ++pos_;
                return true;
            }
            if (text_[pos_] != ',')
                return false;
            ++pos_;
        }
    }

    std::string_view text_;
    std::size_t pos_ = 0;
    std::size_t nodes_ = 0;
};

} // namespace

const json_node *json_node::item(std::size_t index) const
{
    // The pointer refers into this node's own list, so it holds only while the tree lives and the
    // list is unchanged.
    return index < children.size() ? &children[index] : nullptr;
}

const json_node *json_node::member(std::string_view member_name) const
{
    // Elements of an array have empty names, and a string or number has no children, so looking up
    // a real name in them gives null rather than failing.
    for (const auto &child : children)
        if (child.name == member_name)
            return &child;
    return nullptr;
}

std::optional<json_node> parse_json(std::string_view text, std::size_t *error_offset)
{
    // Refused before any reading, hence the offset 0.
    if (text.size() > json_max_text) {
        if (error_offset != nullptr)
            *error_offset = 0;
        return std::nullopt;
    }
    json_reader reader(text);
    json_node root;
    if (!reader.value(root, 0)) {
        if (error_offset != nullptr)
            *error_offset = std::min(reader.position(), text.size());
        return std::nullopt;
    }
    return root;
}

std::optional<std::string> write_envelope(std::string_view sdp, const envelope_fields &fields,
                                          bool is_response, std::string *error)
{
    // The position is counted within the named text, not within the finished body. nullopt is
    // returned so that callers can refuse and leave in one statement.
    const auto refuse = [error](const std::string &what, std::size_t at) {
        if (error != nullptr)
            *error =
                what + " holds a character not allowed in the envelope at " + std::to_string(at);
        return std::nullopt;
    };
    if (const auto at = first_unsafe(sdp, true); at != std::string_view::npos)
        return refuse("the SDP", at);
    // The array's order is the order of the members in the body. It points at the caller's
    // strings, so nothing is copied before the checks are done.
    const std::pair<const char *, const std::string *> members[] = {
        {"myipv6", &fields.myipv6}, {"youripv6", &fields.youripv6}, {"devid", &fields.devid}};
    // An answer carries no fields, so theirs are neither checked nor written, and a bad character
    // in them doesn't stop it.
    if (!is_response)
        for (const auto &member : members)
            if (const auto at = first_unsafe(*member.second, false); at != std::string_view::npos)
                return refuse(member.first, at);

    std::string body = is_response ? response_prefix : request_prefix;
    // The 42 is the fixed text after the prefix: 19 characters of member names, 6 of punctuation
    // for each of three members, the SDP's closing quote and four braces, so 19 + 18 + 1 + 4. It
    // is only a size hint, but should follow any change of the members.
    body.reserve(body.size() + sdp.size() + 42 + fields.myipv6.size() + fields.youripv6.size() +
                 fields.devid.size());
    body.append(sdp);
    body += '"';
    if (!is_response)
        for (const auto &member : members)
            body.append(",\"").append(member.first).append("\":\"").append(*member.second) += '"';
    body += "}}}}";
    return body;
}

received_body read_body(std::string_view content_type, std::string_view body)
{
    received_body received;
    // Parameters are cut off at the semicolon, so "application/sdp; charset=utf-8" still matches.
    // Without one, find gives npos and the whole text is kept.
    const std::string_view type = trimmed(content_type.substr(0, content_type.find(';')));
    if (equal_without_case(type, "application/sdp")) {
        // The body is taken as it stands. Even an empty one sets the SDP, which differs from
        // having none.
        received.sdp = std::string(body);
        return received;
    }
    if (!equal_without_case(type, envelope_content_type))
        return received;
    const auto root = parse_json(body);
    // The check for children must come before front(), which is undefined on an empty list.
    if (!root || root->type != json_node::object || root->children.empty())
        return received;
    const json_node *app_data = root->children.front().member("AppData");
    const json_node *content = app_data != nullptr ? app_data->member("eventContent") : nullptr;
    if (content == nullptr)
        return received;
    // A missing member and one that is not a string both come out as an empty text, so the caller
    // can't tell them apart.
    const auto text = [content](const char *name) {
        const json_node *node = content->member(name);
        return node != nullptr && node->type == json_node::string ? node->text : std::string();
    };
    // The fields are filled before the SDP is looked for, so an envelope without an "sdp" string
    // still delivers them.
    received.fields = envelope_fields{text("myipv6"), text("youripv6"), text("devid")};
    const json_node *sdp = content->member("sdp");
    if (sdp != nullptr && sdp->type == json_node::string)
        received.sdp = sdp->text;
    return received;
}

sdp_check check_sdp(std::string_view sdp)
{
    sdp_check check;
    // This has to come before sdp_parse, which might not return for the texts refused here.
    if (!sdp_is_safe_to_parse(sdp)) {
        check.error = "a NUL byte or a media line out of its grammar";
        return check;
    }
    // The home holds the parser's memory, and the single reference taken here is given back at the
    // end. From here on each path has to reach that release, so there are no early returns below.
    auto *home = static_cast<su_home_t *>(su_home_new(sizeof(su_home_t)));
    if (home == nullptr) {
        check.error = "no memory";
        return check;
    }
    sdp_parser_t *parser = sdp_parse(home, sdp.data(), static_cast<issize_t>(sdp.size()), 0);
    const sdp_session_t *session = sdp_session(parser);
    // The parser's message can be null, and assigning a null pointer to a std::string is
    // undefined, so a fixed text takes its place.
    if (session == nullptr)
        check.error = sdp_parsing_error(parser) != nullptr ? sdp_parsing_error(parser) : "not SDP";
    else if (sdp_sanity_check(parser) != 0)
        check.error = sdp_parsing_error(parser) != nullptr ? sdp_parsing_error(parser)
                                                           : "SDP fails its checks";
    else {
        // Set only when both the parsing and the sanity check passed. A session without media
        // lines still counts as parsed, with has_media false.
        check.parsed = true;
        check.has_media = session->sdp_media != nullptr;
    }
    // The session and the error text belong to the parser. What is needed from them has been
    // copied by now, and neither may be used after this.
    sdp_parser_free(parser);
    su_home_unref(home);
    return check;
}

namespace {

// An SDP text as its session part and its media sections, each a list of lines.
struct sdp_sections
{
    std::vector<std::string> session;
    std::vector<std::vector<std::string>> media;
};

sdp_sections sections_of(std::string_view sdp)
{
    sdp_sections out;
    std::size_t begin = 0;
    while (begin < sdp.size()) {
        std::size_t end = sdp.find('\n', begin);
        if (end == std::string_view::npos)
            end = sdp.size();
        std::string line(sdp.substr(begin, end - begin));
        // Lines are split at LF and lose one CR, so both line end styles are read alike.
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        begin = end + 1;
        if (line.empty())
            continue;
        // The m= line opens a section and is also stored as its first line. No media section is
        // ever empty, and answer_holding_as_offered relies on that when it steps past the first
        // line.
        if (line.compare(0, 2, "m=") == 0)
            out.media.emplace_back();
        (out.media.empty() ? out.session : out.media.back()).push_back(line);
    }
    return out;
}

// The address of a section's connection line ("c=IN IP4 0.0.0.0"); null without one.
const std::string *connection_line(const std::vector<std::string> &lines)
{
    // The result points into the given list and is lost when lines are added to it or removed.
    for (const auto &line : lines)
        if (line.compare(0, 2, "c=") == 0)
            return &line;
    return nullptr;
}

std::string address_of(const std::string &connection)
{
    const auto last = connection.rfind(' ');
    return last == std::string::npos ? std::string() : connection.substr(last + 1);
}

bool held(const std::string *connection)
{
    if (connection == nullptr)
        return false;
    const std::string address = address_of(*connection);
    return address == "0.0.0.0" || address == "0";
}

} // namespace

std::string answer_holding_as_offered(std::string_view offer, std::string_view answer)
{
    const sdp_sections offered = sections_of(offer);
    sdp_sections answered = sections_of(answer);
    const std::string *offer_session = connection_line(offered.session);
    // This pointer stays good through the loop because only media sections are changed there, not
    // the session lines.
    const std::string *answer_session = connection_line(answered.session);
    // Sections are paired by position, and those without a partner on the other side stay as they
    // are.
    for (std::size_t i = 0; i < offered.media.size() && i < answered.media.size(); ++i) {
        const std::string *own = connection_line(offered.media[i]);
        if (!held(own != nullptr ? own : offer_session))
            continue;
        auto &lines = answered.media[i];
        auto found = std::find_if(lines.begin(), lines.end(), [](const std::string &line) {
            return line.compare(0, 2, "c=") == 0;
        });
        if (found != lines.end()) {
            const auto last = found->rfind(' ');
            if (last != std::string::npos)
                *found = found->substr(0, last + 1) + "0.0.0.0";
        } else if (!held(answer_session)) {
            // After the m= line and its title, where a connection line goes.
            auto at = lines.begin() + 1;
            // For the lines m=, i=, a= the new line goes in third place, before a=. The end check
            // covers a section that has nothing after its title.
            while (at != lines.end() && at->compare(0, 2, "i=") == 0)
                ++at;
            lines.insert(at, "c=IN IP4 0.0.0.0");
        }
    }
    // The text is put together anew even when nothing was held, so empty lines are gone and bare
    // LF ends become CR LF.
    std::string out;
    for (const auto &line : answered.session)
        out += line + "\r\n";
    for (const auto &section : answered.media)
        for (const auto &line : section)
            out += line + "\r\n";
    return out;
}

} // namespace sip
} // namespace zel
