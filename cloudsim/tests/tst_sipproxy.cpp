// The registrar's proxy on its own: what goes out on which connection when an
// INVITE forks, how the branches' answers come together, and the requests of a
// call that follow.
#include "Record.h"
#include "sip/SipProxy.h"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

using namespace cloudsim;

namespace {

const char aor[] = "sip:PHONE1@sip.cloudsim.test";
const char body[] = "{\"DiscoveryRequest\":{\"AppData\":{\"sdp\":\"v=0\r\n\"}}}";

class SipProxyTest : public ::testing::Test
{
protected:
    SipProxyTest()
    {
        SipProxy::Hooks hooks;
        hooks.flows = [this](const std::string &wanted) {
            return wanted == aor ? flows : std::vector<SipProxy::Flow>{};
        };
        hooks.send = [this](std::uint64_t connection, const std::string &text) {
            if (connection == 99)
                return false;
            std::string buffer = text;
            SipMessage message;
            bool bad = false;
            EXPECT_TRUE(takeSipMessage(buffer, message, bad)) << text;
            sent.emplace_back(connection, message);
            return true;
        };
        proxy = std::make_unique<SipProxy>(io, record, "127.0.0.1:5061", hooks);
    }

    SipMessage invite(const std::string &callId = "call-1") const
    {
        SipMessage message;
        message.startLine = std::string("INVITE ") + aor + ";addresstype=pin SIP/2.0";
        message.headers = {{"Via", "SIP/2.0/TLS 10.0.0.1:5061;branch=z9hG4bKcaller"},
                           {"Max-Forwards", "70"},
                           {"From", "<sip:desk@sip.cloudsim.test>;tag=a"},
                           {"To", std::string("<") + aor + ">"},
                           {"Call-ID", callId},
                           {"CSeq", "7 INVITE"},
                           {"Content-Type", "application/vnd.zel.P2P.v1+json"}};
        message.body = body;
        return message;
    }
    // The request as it reaches the caller's proxy from connection 1; the immediate answer.
    std::string send(const SipMessage &request)
    {
        Record::Entry entry;
        entry.method = request.method();
        const std::string answer = proxy->request(request, 1, entry);
        record.addEntry(entry);
        return answer.substr(0, answer.find("\r\n"));
    }
    // The branch's answer to what the proxy sent it.
    void answer(const SipMessage &forwarded, std::uint64_t connection, unsigned status,
                const std::string &tag = "b")
    {
        SipMessage response;
        response.startLine = "SIP/2.0 " + std::to_string(status) + " " + phraseOf(status);
        for (const auto &via : forwarded.all("Via"))
            response.headers.emplace_back("Via", via);
        response.headers.emplace_back("From", forwarded.header("From"));
        response.headers.emplace_back("To", forwarded.header("To") + ";tag=" + tag);
        response.headers.emplace_back("Call-ID", forwarded.header("Call-ID"));
        response.headers.emplace_back("CSeq", forwarded.header("CSeq"));
        response.headers.emplace_back("Contact", "<sip:PHONE1@10.0.0." + tag + ";transport=tls>");
        if (status == 200)
            response.body = "answer " + tag;
        EXPECT_TRUE(proxy->response(response, connection));
    }
    // What went out on that connection, as "METHOD" or the status.
    std::vector<std::string> on(std::uint64_t connection) const
    {
        std::vector<std::string> list;
        for (const auto &entry : sent)
            if (entry.first == connection)
                list.push_back(entry.second.method().empty() ? std::to_string(entry.second.status())
                                                             : entry.second.method());
        return list;
    }
    const SipMessage &last(std::uint64_t connection, const std::string &method) const
    {
        for (auto it = sent.rbegin(); it != sent.rend(); ++it)
            if (it->first == connection && it->second.method() == method)
                return it->second;
        static const SipMessage none;
        ADD_FAILURE() << "no " << method << " on " << connection;
        return none;
    }

    boost::asio::io_context io;
    Record record;
    std::unique_ptr<SipProxy> proxy;
    std::vector<SipProxy::Flow> flows = {{"sip:PHONE1@10.0.0.2;transport=tls;ob", 2},
                                         {"sip:PHONE1@10.0.0.3;transport=tls;ob", 3}};
    std::vector<std::pair<std::uint64_t, SipMessage>> sent;
};

TEST_F(SipProxyTest, AnInviteForksAndTheFirst2xxWins)
{
    EXPECT_EQ("SIP/2.0 100 Trying", send(invite()));
    ASSERT_EQ((std::vector<std::string>{"INVITE"}), on(2));
    ASSERT_EQ((std::vector<std::string>{"INVITE"}), on(3));
    const SipMessage toSecond = last(2, "INVITE");
    const SipMessage toThird = last(3, "INVITE");
    // Each branch: its contact as Request-URI, our Via on top of the caller's,
    // our Record-Route, the body as it came.
    EXPECT_EQ("INVITE sip:PHONE1@10.0.0.2;transport=tls;ob SIP/2.0", toSecond.startLine);
    ASSERT_EQ(2u, toSecond.all("Via").size());
    EXPECT_EQ(0u, toSecond.all("Via")[0].rfind("SIP/2.0/TLS 127.0.0.1:5061;branch=z9hG4bK", 0));
    EXPECT_NE(toSecond.all("Via")[0], toThird.all("Via")[0]);
    EXPECT_EQ("<sip:127.0.0.1:5061;transport=tls;lr>", toSecond.header("Record-Route"));
    EXPECT_EQ("69", toSecond.header("Max-Forwards"));
    EXPECT_EQ(body, toSecond.body);

    // Ringing goes back without our Via; the first 2xx goes back and the other branch is cancelled.
    answer(toThird, 3, 180, "c");
    answer(toSecond, 2, 200, "b");
    ASSERT_EQ((std::vector<std::string>{"180", "200"}), on(1));
    EXPECT_EQ((std::vector<std::string>{"SIP/2.0/TLS 10.0.0.1:5061;branch=z9hG4bKcaller"}),
              sent.back().second.all("Via"));
    EXPECT_EQ("answer b", sent.back().second.body);
    EXPECT_EQ((std::vector<std::string>{"INVITE", "CANCEL"}), on(3));
    EXPECT_EQ(toThird.all("Via")[0], last(3, "CANCEL").header("Via"));
    // The cancelled branch answered 200 all the same: it is acknowledged and ended by us.
    answer(toThird, 3, 200, "c");
    EXPECT_EQ((std::vector<std::string>{"INVITE", "CANCEL", "ACK", "BYE"}), on(3));
    EXPECT_EQ("BYE sip:PHONE1@10.0.0.c;transport=tls SIP/2.0", last(3, "BYE").startLine);
    EXPECT_EQ(2u, on(1).size());

    // The ACK and the BYE of the call go to the winner, our route entry used up;
    // the BYE's answer comes back.
    SipMessage ack = invite();
    ack.startLine = "ACK sip:PHONE1@10.0.0.b;transport=tls SIP/2.0";
    ack.headers[3].second += ";tag=b";
    ack.headers[5].second = "7 ACK";
    ack.headers.emplace_back("Route", "<sip:127.0.0.1:5061;transport=tls;lr>");
    ack.body.clear();
    EXPECT_EQ("", send(ack));
    EXPECT_EQ("", last(2, "ACK").header("Route"));
    SipMessage bye = ack;
    bye.startLine = "BYE sip:PHONE1@10.0.0.b;transport=tls SIP/2.0";
    bye.headers[5].second = "8 BYE";
    EXPECT_EQ("", send(bye));
    answer(last(2, "BYE"), 2, 200, "b");
    EXPECT_EQ((std::vector<std::string>{"180", "200", "200"}), on(1));
    // Gone with the BYE: a late request is unknown.
    EXPECT_EQ("SIP/2.0 481 Call/Transaction Does Not Exist", send(bye));

    // The INVITE's entry has its answer.
    const std::string json = record.json();
    EXPECT_NE(std::string::npos, json.find("\"method\": \"INVITE\", \"target\": \"\", "
                                           "\"connection\": 0, \"status\": 200"))
        << json;
    EXPECT_NE(std::string::npos,
              json.find("\"answered_by\": \"sip:PHONE1@10.0.0.2;transport=tls;ob\""));
    EXPECT_NE(std::string::npos, json.find("\"answer_body\": \"answer b\""));
}

TEST_F(SipProxyTest, RefusalsComeTogetherIntoTheBestAnswer)
{
    struct Case
    {
        unsigned second, third, expected;
    };
    const Case cases[] = {{486, 603, 603}, {486, 404, 404}, {606, 480, 606}};
    int call = 0;
    for (const Case &c : cases) {
        sent.clear();
        const std::string callId = "call-" + std::to_string(++call);
        send(invite(callId));
        answer(last(2, "INVITE"), 2, c.second);
        EXPECT_TRUE(on(1).empty());
        answer(last(3, "INVITE"), 3, c.third);
        // Each refusal is acknowledged on its own branch; the caller gets one answer.
        EXPECT_EQ((std::vector<std::string>{"INVITE", "ACK"}), on(2));
        EXPECT_EQ((std::vector<std::string>{"INVITE", "ACK"}), on(3));
        EXPECT_EQ((std::vector<std::string>{std::to_string(c.expected)}), on(1));
        EXPECT_NE(std::string::npos,
                  record.json().find("\"status\": " + std::to_string(c.expected)));
        // The caller's ACK of it ends here.
        SipMessage ack = invite(callId);
        ack.startLine = "ACK " + std::string(aor) + " SIP/2.0";
        ack.headers[3].second += ";tag=x";
        ack.headers[5].second = "7 ACK";
        EXPECT_EQ("", send(ack));
        EXPECT_EQ(1u, on(1).size());
    }
}

TEST_F(SipProxyTest, CancelTimeOutAndNobodyThere)
{
    // The caller cancels: the branches are cancelled, their 487 comes back once.
    EXPECT_EQ("SIP/2.0 100 Trying", send(invite("cancelled")));
    SipMessage cancel = invite("cancelled");
    cancel.startLine = "CANCEL " + std::string(aor) + " SIP/2.0";
    cancel.headers[5].second = "7 CANCEL";
    cancel.body.clear();
    EXPECT_EQ("SIP/2.0 200 OK", send(cancel));
    EXPECT_EQ((std::vector<std::string>{"INVITE", "CANCEL"}), on(2));
    EXPECT_EQ((std::vector<std::string>{"INVITE", "CANCEL"}), on(3));
    answer(last(2, "INVITE"), 2, 487);
    answer(last(3, "INVITE"), 3, 487);
    EXPECT_EQ((std::vector<std::string>{"487"}), on(1));
    EXPECT_EQ("SIP/2.0 481 Call/Transaction Does Not Exist", send(cancel));

    // Nobody answers within the bound: 408 and the branches cancelled.
    sent.clear();
    proxy->setInviteTimeout(std::chrono::milliseconds(20));
    send(invite("silent"));
    io.run_for(std::chrono::seconds(5));
    EXPECT_EQ((std::vector<std::string>{"408"}), on(1));
    EXPECT_EQ((std::vector<std::string>{"INVITE", "CANCEL"}), on(2));

    // No registration, or only one whose connection is gone: 480.
    sent.clear();
    flows.clear();
    EXPECT_EQ("SIP/2.0 480 Temporarily Unavailable", send(invite("nobody")));
    flows = {{"sip:PHONE1@10.0.0.9;transport=tls", 99}};
    send(invite("gone"));
    EXPECT_EQ((std::vector<std::string>{"480"}), on(1));
    EXPECT_FALSE(proxy->response(
        SipMessage{"SIP/2.0 200 OK", {{"Via", "SIP/2.0/TLS x;branch=z9hG4bKother"}}, {}}, 2));
}

} // namespace
