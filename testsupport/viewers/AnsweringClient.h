#pragma once

// The viewers' broker client with the user's answer to the question before a
// file opens given in advance; it remembers each question as "name|extension".

#include "invoke/InvokeBrokerClient.h"

#include <QStringList>

class AnsweringClient : public Leafpane::InvokeBrokerClient
{
public:
    using Leafpane::InvokeBrokerClient::InvokeBrokerClient;

    OpenChoice answer = OpenCancelled;
    QStringList asked;

protected:
    OpenChoice askBeforeOpening(const QString &fileName, const QString &extension) override
    {
        asked << fileName + '|' + extension;
        return answer;
    }
};
