#pragma once

#include "../Record.h"
#include "../Router.h"

#include <string>

namespace phonesim {

// "/phonesim/pagelog": the web applications POST one JSON object per thing
// they saw of the desktop (its objects and their members, values read, calls
// made, signals heard) and each becomes an entry of the record; anything but
// a JSON object of at most 64 KiB is refused.
class PageLogEndpoint : public Endpoint
{
public:
    explicit PageLogEndpoint(JsonRecord &record) : m_record(record) {}
    void handle(Exchange &exchange) override;

private:
    JsonRecord &m_record;
};

// "/pexa/broker/counters": the usage-counter uploads of the viewers. Each
// POST becomes {"path", "content_type", "boundary", "user_agent" (as sent),
// "content_length" (the header), "parts" (the part names in order), "body"
// (the whole body as text)}.
class CountersEndpoint : public Endpoint
{
public:
    explicit CountersEndpoint(JsonRecord &record) : m_record(record) {}
    void handle(Exchange &exchange) override;

private:
    JsonRecord &m_record;
};

// For tests: GET answers {NAME: [the record]}, DELETE forgets the record.
class RecordControlEndpoint : public Endpoint
{
public:
    RecordControlEndpoint(JsonRecord &record, std::string name)
        : m_record(record), m_name(std::move(name))
    {
    }
    void handle(Exchange &exchange) override;

private:
    JsonRecord &m_record;
    std::string m_name;
};

} // namespace phonesim
