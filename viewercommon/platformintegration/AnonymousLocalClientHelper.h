#pragma once

#include "LocalClientHelper.h"

// The viewer's side of the pipe pair to Courierd: makes an AnonymousSocket and,
// once it is open, greets Courierd and waits for its reply before the link is
// ready.
class AnonymousLocalClientHelper : public LocalClientHelper
{
    Q_OBJECT
public:
    explicit AnonymousLocalClientHelper(QObject *parent = nullptr)
        : LocalClientHelper(nullptr, parent)
    {
    }

    LocalSocket *createSocket() override;
    void performCustomHandshake(LocalSocket *socket) override;

private slots:
    void receiveResponse();

private:
    LocalSocket *m_socket = nullptr;
};
