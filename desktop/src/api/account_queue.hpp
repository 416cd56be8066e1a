#pragma once
// The account commands that the front end calls as quick, in-order calls (the session, the profile,
// the encryption keys) run here, one after the other in the order they came, on a thread of their own:
// their work may wait for the desktop keyring, and the UI thread must never wait for it.
#include <functional>

namespace zarvel::api {

// Runs work after everything handed in before it, on the account thread ("zarvel-account").
void run_in_account_queue(std::function<void()> work);

}  // namespace zarvel::api
