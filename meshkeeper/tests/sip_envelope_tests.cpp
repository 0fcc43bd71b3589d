// The envelope of call bodies: what goes on the wire byte for byte, what the
// writer refuses, and the bounded reader the received bodies go through.
#include "sip/sip_envelope.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

using zel::sip::answer_holding_as_offered;
using zel::sip::check_sdp;
using zel::sip::envelope_fields;
using zel::sip::json_node;
using zel::sip::parse_json;
using zel::sip::read_body;
using zel::sip::write_envelope;

namespace {

// An SDP text of exactly the given length, CR LF line ends included.
std::string sdp_of_length(std::size_t length)
{
    std::string sdp = "v=0\r\no=- 1 1 IN IP6 fd00::1\r\ns=-\r\nc=IN IP6 fd00::1\r\nt=0 0\r\n"
                      "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=ice-ufrag:";
    const std::string end = "\r\n";
    // The fixed text takes 121 bytes and the line end 2, so a length of 300 gets 177 fill
    // characters. A length below 123 would wrap the unsigned subtraction into a huge count.
    sdp.append(length - sdp.size() - end.size(), 'x');
    return sdp + end;
}

const envelope_fields sample_fields{"fd12:3456:789a:0001:0000:0000:0000:0001",
                                    "fd12:3456:789a:0002:0000:0000:0000:00ff",
                                    "workstation-0123456789abcdef012345"};

} // namespace

TEST(sip_envelope, offer_is_byte_exact_and_its_length_is_the_sum_of_its_parts)
{
    // Eight groups of four digits and seven colons give 39 characters. These sizes are asserted
    // first because the total below is built on them.
    ASSERT_EQ(sample_fields.myipv6.size(), 39u);
    ASSERT_EQ(sample_fields.youripv6.size(), 39u);
    ASSERT_EQ(sample_fields.devid.size(), 34u);
    const std::string sdp = sdp_of_length(300);
    const auto body = write_envelope(sdp, sample_fields, false);
    ASSERT_TRUE(body);
    // 300 for the SDP, 39 + 39 + 34 for the fields and 131 for the fixed JSON text around them
    // make 543.
    EXPECT_EQ(body->size(), 543u);
    // The SDP's CR LF pairs stand raw inside the JSON string, not as \r\n escapes. Strict JSON
    // forbids this, so the receiving reader has to accept control characters in strings.
    EXPECT_EQ(*body, "{\"DiscoveryRequest\":{\"AppData\":{\"eventType\":\"p2p_connect_request\","
                     "\"eventContent\":{\"sdp\":\"" +
                         sdp +
                         "\",\"myipv6\":\"fd12:3456:789a:0001:0000:0000:0000:0001\","
                         "\"youripv6\":\"fd12:3456:789a:0002:0000:0000:0000:00ff\","
                         "\"devid\":\"workstation-0123456789abcdef012345\"}}}}");
}

TEST(sip_envelope, answer_carries_only_the_sdp_under_the_response_name)
{
    // The fields are passed but must not appear. The event type stays p2p_connect_request in an
    // answer as well, so only the root name tells the two apart.
    const auto body = write_envelope("v=0\r\n", sample_fields, true);
    ASSERT_TRUE(body);
    EXPECT_EQ(*body, "{\"DiscoveryResponse\":{\"AppData\":{\"eventType\":\"p2p_connect_request\","
                     "\"eventContent\":{\"sdp\":\"v=0\r\n\"}}}}");
}

TEST(sip_envelope, writer_refuses_characters_that_break_out_of_a_value)
{
    struct refused
    {
        const char *what;
        std::string sdp;
        envelope_fields fields;
    };
    const std::string sdp = sdp_of_length(200);
    const refused cases[] = {
        {"quote in devid", sdp, {"fd00::1", "fd00::2", "ws\",\"devid\":\"other"}},
        {"backslash in myipv6", sdp, {"fd00::1\\", "fd00::2", "ws"}},
        {"line end in youripv6", sdp, {"fd00::1", "fd00::2\r\n", "ws"}},
        {"NUL in devid", sdp, {"fd00::1", "fd00::2", std::string("w\0s", 3)}},
        {"DEL in devid", sdp, {"fd00::1", "fd00::2", "w\x7fs"}},
        {"quote in the SDP", "v=0\r\ns=\"x\r\n", sample_fields},
        {"backslash in the SDP", "v=0\r\ns=\\u0022\r\n", sample_fields},
        {"bare LF in the SDP", "v=0\ns=-\r\n", sample_fields},
        {"bare CR in the SDP", "v=0\rs=-\r\n", sample_fields},
        {"tab in the SDP", "v=0\r\ns=\t\r\n", sample_fields},
    };
    for (const auto &entry : cases) {
        // A fresh string for each case, so that a message left by an earlier refusal cannot
        // satisfy the check.
        std::string error;
        EXPECT_FALSE(write_envelope(entry.sdp, entry.fields, false, &error)) << entry.what;
        EXPECT_FALSE(error.empty()) << entry.what;
    }
    // A quote in the SDP of an answer is refused too; its unused fields are not looked at.
    EXPECT_FALSE(write_envelope("s=\"\r\n", sample_fields, true));
    EXPECT_TRUE(write_envelope("v=0\r\n", {"\"", "\\", "\n"}, true));
}

TEST(sip_envelope, written_bodies_read_back)
{
    const std::string sdp = sdp_of_length(300);
    const auto offer =
        read_body("application/vnd.zel.P2P.v1+json", *write_envelope(sdp, sample_fields, false));
    ASSERT_TRUE(offer.sdp);
    EXPECT_EQ(*offer.sdp, sdp);
    EXPECT_EQ(offer.fields.myipv6, sample_fields.myipv6);
    EXPECT_EQ(offer.fields.youripv6, sample_fields.youripv6);
    EXPECT_EQ(offer.fields.devid, sample_fields.devid);

    // The media type is matched without regard to case, and the charset parameter after the
    // semicolon does not hinder the match.
    const auto answer = read_body("Application/VND.zel.p2p.V1+JSON; charset=utf-8",
                                  *write_envelope(sdp, sample_fields, true));
    ASSERT_TRUE(answer.sdp);
    EXPECT_EQ(*answer.sdp, sdp);
    // An answer carries no addresses or device id, so the missing members leave empty strings and
    // do not make the body unreadable.
    EXPECT_TRUE(answer.fields.myipv6.empty());
    EXPECT_TRUE(answer.fields.devid.empty());
}

TEST(sip_envelope, received_bodies_by_type_and_shape)
{
    const std::string json = "application/vnd.zel.P2P.v1+json";
    struct received
    {
        const char *what;
        std::string type;
        std::string body;
        bool has_sdp;
        std::string sdp;
        std::string devid;
    };
    // The root member may have any name, but the names below it must match in case, and the first
    // of repeated names wins. A missing or non-string sdp leaves the other fields readable. Broken
    // JSON gives nothing, even where the sdp value itself was complete. A plain SDP body is handed
    // on whole, without JSON parsing.
    const received cases[] = {
        {"any root name", json,
         R"({"Whatever":{"AppData":{"eventContent":{"sdp":"v=0","devid":"p1"}}}})", true, "v=0",
         "p1"},
        {"names match case", json,
         R"({"DiscoveryRequest":{"appdata":{"eventContent":{"sdp":"v=0"}}}})", false, "", ""},
        {"first of repeated names", json,
         R"({"R":{"AppData":{"eventContent":{"sdp":"a","sdp":"b","devid":"p1","devid":"p2"}}}})",
         true, "a", "p1"},
        {"no sdp member", json, R"({"R":{"AppData":{"eventContent":{"devid":"p1"}}}})", false, "",
         "p1"},
        {"sdp not a string", json, R"({"R":{"AppData":{"eventContent":{"sdp":5,"devid":7}}}})",
         false, "", ""},
        {"no eventContent", json, R"({"R":{"AppData":{}}})", false, "", ""},
        {"root not an object", json, R"(["v=0"])", false, "", ""},
        {"empty root", json, "{}", false, "", ""},
        {"not JSON", json, R"({"R":{"AppData":{"eventContent":{"sdp":"v=0")", false, "", ""},
        {"empty body", json, "", false, "", ""},
        {"plain SDP", "application/sdp", "v=0\r\n", true, "v=0\r\n", ""},
        {"plain SDP, other case", " Application/SDP ", "v=0\r\n", true, "v=0\r\n", ""},
        {"text", "text/plain", "v=0\r\n", false, "", ""},
        {"no type", "", "v=0\r\n", false, "", ""},
    };
    for (const auto &entry : cases) {
        const auto body = read_body(entry.type, entry.body);
        EXPECT_EQ(bool(body.sdp), entry.has_sdp) << entry.what;
        // EXPECT_EQ does not stop the test, so this guard keeps a failed case from dereferencing
        // an empty optional.
        if (body.sdp) {
            EXPECT_EQ(*body.sdp, entry.sdp) << entry.what;
        }
        // Checked even without an sdp, since the devid is read on its own: the "no sdp member"
        // case still yields p1.
        EXPECT_EQ(body.fields.devid, entry.devid) << entry.what;
    }
}

TEST(sip_envelope, reader_strings_and_escapes)
{
    struct decoded
    {
        std::string json;
        std::string text;
    };
    const decoded cases[] = {
        {R"("\ud840\udc00")", "\xf0\xa0\x80\x80"},
        {R"("\u00e9\u20ac")", "\xc3\xa9\xe2\x82\xac"},
        {R"("a\"b\\c\/d\b\f\n\r\t\q")", "a\"b\\c/d\b\f\n\r\tq"},
        {R"("x\u0000y")", "xy"},
        {R"("x\udc00y")", "xy"},
        {R"("x\ud840y")", "xy"},
        {R"("x\ud840\u0041y")", "xAy"},
        {R"("x\u12")", "x12"},
        {"\"line\r\nend\"", "line\r\nend"},
        {"\"unterminated", "unterminated"},
        {"\"ends in a backslash\\", "ends in a backslash"},
    };
    for (const auto &entry : cases) {
        const auto node = parse_json(entry.json);
        // ASSERT and not EXPECT, because the next lines dereference the node.
        ASSERT_TRUE(node) << entry.json;
        EXPECT_EQ(node->type, json_node::string) << entry.json;
        EXPECT_EQ(node->text, entry.text) << entry.json;
    }
}

TEST(sip_envelope, reader_values_structure_and_errors)
{
    // The reader is lenient here: the control byte 0x01 is skipped like a blank, and text after
    // the root value is ignored.
    const auto tree =
        parse_json(" {\x01\"n\" : -12.75, \"a\":[true,false,null,1e3],\"e\":{}} trailing");
    ASSERT_TRUE(tree);
    ASSERT_EQ(tree->type, json_node::object);
    const json_node *n = tree->member("n");
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->type, json_node::number);
    EXPECT_DOUBLE_EQ(n->value, -12.75);
    // The integer form cuts towards zero, so -12.75 gives -12 and not -13.
    EXPECT_EQ(n->integer, -12);
    const json_node *a = tree->member("a");
    ASSERT_NE(a, nullptr);
    ASSERT_EQ(a->children.size(), 4u);
    EXPECT_EQ(a->item(0)->type, json_node::true_value);
    EXPECT_EQ(a->item(0)->integer, 1);
    EXPECT_EQ(a->item(1)->type, json_node::false_value);
    EXPECT_EQ(a->item(2)->type, json_node::null_value);
    EXPECT_EQ(a->item(3)->integer, 1000);
    // An index past the end yields a null pointer, which callers have to check before use.
    EXPECT_EQ(a->item(4), nullptr);
    EXPECT_EQ(tree->member("e")->type, json_node::object);

    // Numbers beyond 32 bits are held at its ends.
    EXPECT_EQ(parse_json("1e300")->integer, 2147483647);
    // The exponent overflows a double as well, and the integer still ends at the lower bound. That
    // bound is written as a difference because 2147483648 does not fit a 32-bit int.
    EXPECT_EQ(parse_json("-1e999")->integer, -2147483647 - 1);
    EXPECT_EQ(parse_json("1e-999")->integer, 0);

    struct refused
    {
        std::string json;
        std::size_t offset;
    };
    // The offset names the byte where reading stopped. In {"a" 1} it is 5, the digit standing
    // where the colon belongs; in {"a":1,} it is 7, the brace after the comma. An unfinished
    // container reports the length of the text, while a broken literal or number reports its own
    // start, so "nul" and "-" give 0.
    const refused errors[] = {
        {"", 0},      {"nul", 0}, {"{\"a\" 1}", 5}, {"{\"a\":1,}", 7}, {"[1 2]", 3},
        {"{1:2}", 1}, {"[", 1},   {"-", 0},         {"{\"a\":1", 6},   {std::string("\0", 1), 0},
    };
    for (const auto &entry : errors) {
        // No case expects 999, so an offset that is never written shows up.
        std::size_t offset = 999;
        EXPECT_FALSE(parse_json(entry.json, &offset)) << entry.json;
        EXPECT_EQ(offset, entry.offset) << entry.json;
    }
}

TEST(sip_envelope, reader_limits_depth_nodes_and_length)
{
    const auto nested = [](std::size_t depth) {
        return std::string(depth, '[') + std::string(depth, ']');
    };
    // The outermost array does not count towards the depth: json_max_depth further levels fit
    // inside it, and one more is refused.
    EXPECT_TRUE(parse_json(nested(zel::sip::json_max_depth + 1)));
    EXPECT_FALSE(parse_json(nested(zel::sip::json_max_depth + 2)));
    // A reader that went one call deeper for each bracket without a limit would use up the stack
    // here.
    EXPECT_FALSE(parse_json(std::string(1000000, '[')));

    // The loop and the last element give json_max_nodes + 1 zeros, so the limit is passed even
    // before the array itself is counted.
    std::string many = "[";
    for (std::size_t i = 0; i < zel::sip::json_max_nodes; ++i)
        many += "0,";
    many += "0]";
    EXPECT_FALSE(parse_json(many));

    // The content alone is json_max_text bytes long; the two quotes take the text over the limit.
    const std::string long_string = "\"" + std::string(zel::sip::json_max_text, 'x') + "\"";
    EXPECT_FALSE(parse_json(long_string));
}

// Random damage to a real envelope and random bytes: the reader returns or
// refuses, never reads outside the text (the sanitiser builds catch that) and
// never hangs.
TEST(sip_envelope, reader_survives_damaged_input)
{
    const std::string valid = *write_envelope(sdp_of_length(300), sample_fields, false);
    // The fixed seed makes a failing round repeatable with the same standard library.
    std::mt19937 random(20261218);
    std::uniform_int_distribution<int> byte(0, 255);
    // Characters that JSON is made of, so that random texts often get past the first byte and
    // reach the string, number and literal paths.
    const std::string alphabet = "{}[]\":,\\u0123456789abcdefDCnulltruefalse-.eE \r\n";
    std::size_t parsed = 0;
    for (int round = 0; round < 20000; ++round) {
        std::string text;
        // The remainder picks the kind of input: 0 damages the valid envelope, 1 draws from the
        // alphabet and 2 takes arbitrary bytes.
        if (round % 3 == 0) {
            text = valid;
            // One to eight damages, applied one after another to the same copy.
            const int damages = 1 + round % 8;
            for (int i = 0; i < damages; ++i) {
                const std::size_t at = static_cast<std::size_t>(random()) % text.size();
                switch (random() % 3) {
                case 0:
                    text[at] = static_cast<char>(byte(random));
                    break;
                case 1:
                    // May remove up to 16 bytes; erase stops at the end of the string by itself.
                    text.erase(at, 1 + random() % 16);
                    break;
                default:
                    text.insert(at, 1, alphabet[random() % alphabet.size()]);
                    break;
                }
                // The next damage takes a remainder by the size, which must not be zero.
                if (text.empty())
                    text = "{";
            }
            // Cuts the text at a random point. The + 1 lets the whole text through at times and
            // also keeps the divisor above zero.
            text.resize(static_cast<std::size_t>(random()) % (text.size() + 1));
        } else {
            const std::size_t length = static_cast<std::size_t>(random()) % 64;
            for (std::size_t i = 0; i < length; ++i)
                text += round % 3 == 1 ? alphabet[random() % alphabet.size()]
                                       : static_cast<char>(byte(random));
        }
        // Read from a copy of exactly the text's size, so that reading past it shows.
        const std::unique_ptr<char[]> exact(new char[text.size() + 1]);
        std::copy(text.begin(), text.end(), exact.get());
        const std::string_view view(exact.get(), text.size());
        if (parse_json(view))
            ++parsed;
        // The result is not looked at: for this input it is enough that the call returns.
        read_body("application/vnd.zel.P2P.v1+json", view);
    }
    // Guards against a vacuous run: if each input were refused at once, the deeper paths would go
    // untested.
    EXPECT_GT(parsed, 0u);
}

TEST(sip_envelope, sdp_check_tells_parse_failures_and_missing_media)
{
    const auto with_media = check_sdp(sdp_of_length(300));
    EXPECT_TRUE(with_media.parsed) << with_media.error;
    EXPECT_TRUE(with_media.has_media);

    // Without an m= line the text is still valid SDP, so the missing media is reported apart from
    // a parse failure and leaves no error.
    const auto without_media = check_sdp("v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n");
    EXPECT_TRUE(without_media.parsed) << without_media.error;
    EXPECT_FALSE(without_media.has_media);

    const auto garbage = check_sdp("this is no SDP");
    EXPECT_FALSE(garbage.parsed);
    EXPECT_FALSE(garbage.error.empty());
}

// The answer to a new offer holds what the offer holds, line by line.
TEST(sip_envelope, an_answer_holds_the_media_lines_the_offer_holds)
{
    const std::string head = "v=0\r\no=- 1 1 IN IP6 fd00::99\r\ns=-\r\n";
    const std::string media = "m=application 9 UDP/DTLS 0\r\n";
    const struct
    {
        const char *name;
        std::string offer;
        std::string answer;
        std::string expected;
    } cases[] = {
        {"media line held, answer with its own connection",
         head + "t=0 0\r\n" + media + "c=IN IP4 0.0.0.0\r\n",
         head + "t=0 0\r\n" + media + "c=IN IP6 fd00::1\r\n",
         head + "t=0 0\r\n" + media + "c=IN IP6 0.0.0.0\r\n"},
        {"session held, answer with a session connection only",
         head + "c=IN IP4 0\r\nt=0 0\r\n" + media, head + "c=IN IP6 fd00::1\r\nt=0 0\r\n" + media,
         head + "c=IN IP6 fd00::1\r\nt=0 0\r\n" + media + "c=IN IP4 0.0.0.0\r\n"},
        {"answer session already held", head + "c=IN IP4 0.0.0.0\r\nt=0 0\r\n" + media,
         head + "c=IN IP4 0.0.0.0\r\nt=0 0\r\n" + media,
         head + "c=IN IP4 0.0.0.0\r\nt=0 0\r\n" + media},
        {"only the held one of two",
         head + "t=0 0\r\n" + media + "c=IN IP6 fd00::99\r\n" + media + "c=IN IP4 0.0.0.0\r\n",
         head + "t=0 0\r\n" + media + "c=IN IP6 fd00::1\r\n" + media + "i=title\r\n",
         head + "t=0 0\r\n" + media + "c=IN IP6 fd00::1\r\n" + media +
             "i=title\r\nc=IN IP4 0.0.0.0\r\n"},
        {"nothing held", head + "c=IN IP6 fd00::99\r\nt=0 0\r\n" + media,
         head + "c=IN IP6 fd00::1\r\nt=0 0\r\n" + media,
         head + "c=IN IP6 fd00::1\r\nt=0 0\r\n" + media},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.expected, answer_holding_as_offered(c.offer, c.answer)) << c.name;
}

// The SDP parser of the SIP stack allocates without end where a media format
// should start with a token character and does not; such lines (each of these
// would exhaust memory) and NUL bytes are refused before it sees them, while
// media lines that follow their grammar go on to the parser.
TEST(sip_envelope, sdp_check_refuses_what_the_parser_cannot_take)
{
    // Ends without a line break, because each line below brings its own: CR LF, a lone CR or a
    // lone LF. Each of these has to count as a line start, even with a blank before the m, or a
    // bad media line could slip past the check.
    const std::string head = "v=0\r\no=- 1 1 IN IP6 fd00::1\r\ns=-\r\nc=IN IP6 fd00::1\r\nt=0 0";
    const std::string refused = "a NUL byte or a media line out of its grammar";
    // A bad character is caught in different places: at the start of the first format, within it
    // (0 followed by 0x85), in a later format (the colon after 0) and in the transport
    // (Uvfd00::1). Tabs and repeated blanks between the parts must not hide it.
    for (const char *line : {"\r\nm=application 9 UDP (", "\r\nm=application 9 UDP 0\x85\xdd\xbf-",
                             "\r\nm=application 9 Uvfd00::1", "\r\nm=application 9 UDP 0 :",
                             "\r\nm=application 9 TCP/foo \x01", "\r\nm=application\t9 UDP (",
                             "\r\nm=application  9   UDP   (", "\r\n m=application 9 UDP (",
                             "\rm=application 9 UDP \t", "\nm=application 9/2 UDP \""}) {
        const auto check = check_sdp(head + line + "\r\n");
        EXPECT_FALSE(check.parsed) << line;
        EXPECT_EQ(check.error, refused) << line;
    }
    // The NUL sits in an attribute line, so the whole text is searched and not just the media
    // lines. It is appended as a string of length one because a literal would end at it.
    const auto nul = check_sdp(head + "\r\nm=application 9 UDP 0\r\na=x" + std::string(1, '\0'));
    EXPECT_FALSE(nul.parsed);
    EXPECT_EQ(nul.error, refused);

    // The counterpart, so that the check does not grow too strict: trailing blanks, "*" as a
    // format, slashes in the transport, a port count such as 9/2 and a media line with no format
    // at all must still reach the parser.
    for (const char *line : {"\r\nm=application 9 UDP 0 1  ", "\r\nm=message 9 TCP/MSRP *",
                             "\r\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel",
                             "\r\nm=audio 9/2 RTP/AVP 0 8 101", "\r\nm=\t application 9 UDP"}) {
        const auto check = check_sdp(head + line + "\r\n");
        EXPECT_TRUE(check.parsed) << line << ": " << check.error;
        EXPECT_TRUE(check.has_media) << line;
    }
}
