// Asks the user for a proxy's user name and password with the prompt program
// "credentialprompt" beside Meshkeeper (or the program that
// VANTOR_CREDENTIAL_PROMPT names), shown on the session's display. The program
// gets the caption and the message as arguments and answers on a pipe whose
// descriptor number follows "--answer-fd": the user name, a zero byte, the
// password, a zero byte and '1' or '0' for "remember"; exit status 0 when the
// user confirmed. A user name to fill in reaches it on a pipe of its own
// ("--user-fd"), never on its command line, which every user can read.
#pragma once

#include "account/proxy_credential_store.h"

#include <string>

namespace credential_prompt {

// Waits for the user's answer; user, when not empty, is filled in. False when
// the user cancelled, when there is no display or no prompt program, or when
// the answer is malformed.
bool ask(const std::string &caption, const std::string &message, const std::string &user,
         proxy_credential_store::credential &answer, bool &remember);

} // namespace credential_prompt
