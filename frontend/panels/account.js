// The Account tab: sign in (with the second step when the account asks for one), create an account,
// continue as a guest; once signed in the account, the profile edit, the realtime channel and sign-out.
//
// The session the native side keeps is the truth: the panel asks for it at start and after every
// change, and publishes it on the "session" topic for the other panels.
import { call, describe, el, field, listen, publish, replace, showError } from "../ui.js";

let root = null;
let realtimeId = null;  // the open realtime connection's id (a fresh UUID per connection)
let realtimeStatus = "closed";
let challenge = null;  // the second step of a sign-in in progress

function auth(kind, body, control) {
  return call("zarvel_auth_request", { request: { kind, body } }, control);
}

function api(method, path, body, control) {
  return call("zarvel_api_request", { request: { method, path, body } }, control);
}

// Reads the stored session again and shows the view that fits it.
async function refresh() {
  let session = null;
  try {
    session = await call("zarvel_get_session");
  } catch (sentence) {
    replace(root, el("p", { class: "error" }, sentence));
    return;
  }
  publish("session", session);
  if (session) {
    challenge = null;
    showAccount(session);
    connectRealtime();
  } else if (challenge) {
    showSecondStep();
  } else {
    showSignedOut();
  }
}

// After a sign-in answer: the second step, or the signed-in account.
async function afterSignIn(answer) {
  if (answer && answer.twofa_required) {
    challenge = answer.challenge;
    showSecondStep();
    return;
  }
  await refresh();
}

function showSignedOut() {
  const login = field("Handle or email", { id: "signin-login", autocomplete: "username" });
  const password = field("Password", { id: "signin-password", type: "password", autocomplete: "current-password" });
  const signIn = el("button", { id: "signin-submit", type: "submit" }, "Sign in");
  const signInForm = el("form", { id: "signin-form" }, login.row, password.row, signIn);
  signInForm.addEventListener("submit", (event) => {
    event.preventDefault();
    auth("login", { login: login.input.value.trim(), password: password.input.value }, signIn)
      .then(afterSignIn, () => {});
  });

  const email = field("Email", { id: "signup-email", type: "email", autocomplete: "email" });
  const handle = field("Handle", { id: "signup-handle", autocomplete: "username" });
  const display = field("Display name (optional)", { id: "signup-display" });
  const newPassword = field("Password", { id: "signup-password", type: "password", autocomplete: "new-password" });
  const code = field("Second-step code (optional: sign-in then asks for it)", { id: "signup-code",
                                                                              autocomplete: "off" });
  const signUp = el("button", { id: "signup-submit", type: "submit" }, "Create account");
  const signUpForm = el("form", { id: "signup-form" }, email.row, handle.row, display.row, newPassword.row,
                        code.row, signUp);
  signUpForm.addEventListener("submit", (event) => {
    event.preventDefault();
    const body = { email: email.input.value.trim(), handle: handle.input.value.trim(),
                   password: newPassword.input.value };
    if (display.input.value.trim()) body.display_name = display.input.value.trim();
    if (code.input.value.trim()) body.twofa_code = code.input.value.trim();
    auth("register", body, signUp).then(afterSignIn, () => {});
  });

  const guestName = field("Display name (optional)", { id: "guest-display" });
  const guest = el("button", { id: "guest-submit", type: "submit", class: "secondary" }, "Continue as guest");
  const guestForm = el("form", { id: "guest-form" }, guestName.row, guest);
  guestForm.addEventListener("submit", (event) => {
    event.preventDefault();
    const body = guestName.input.value.trim() ? { display_name: guestName.input.value.trim() } : {};
    auth("guest", body, guest).then(afterSignIn, () => {});
  });

  replace(root, el("div", { class: "columns" },
    el("div", { class: "card" }, el("h2", {}, "Sign in"), signInForm),
    el("div", { class: "card" }, el("h2", {}, "Create an account"), signUpForm),
    el("div", { class: "card" }, el("h2", {}, "Guest"),
       el("p", { class: "muted" }, "Look around without an account."), guestForm)));
  login.input.focus();
}

function showSecondStep() {
  const code = field("Code", { id: "twofa-code", autocomplete: "one-time-code", inputmode: "numeric" });
  const finish = el("button", { id: "twofa-submit", type: "submit" }, "Finish sign-in");
  const back = el("button", { id: "twofa-cancel", type: "button", class: "secondary",
                              onclick: () => { challenge = null; showSignedOut(); } }, "Back");
  const form = el("form", { id: "twofa-form" }, code.row, finish, back);
  form.addEventListener("submit", (event) => {
    event.preventDefault();
    auth("twofa_login", { challenge, code: code.input.value.trim() }, finish).then(afterSignIn, (sentence) => {
      // A used or expired challenge cannot be tried again: back to the first step.
      if (/sign in again/i.test(sentence)) {
        challenge = null;
        showSignedOut();
        showError(document.getElementById("signin-submit"), sentence);
      }
    });
  });
  replace(root, el("div", { class: "card" }, el("h2", {}, "Second step"),
                   el("p", { class: "muted" }, "This account asks for its code to finish signing in."), form));
  code.input.focus();
}

function showAccount(session) {
  const facts = el("dl", { id: "account-facts", class: "facts" },
    el("dt", {}, "Handle"), el("dd", { id: "account-handle" }, session.handle),
    el("dt", {}, "Display name"), el("dd", { id: "account-display" }, session.display_name),
    el("dt", {}, "User id"), el("dd", { id: "account-id" }, session.user_id));
  const check = el("button", { id: "account-check", class: "secondary" }, "Check with Zarvel Core");
  const checked = el("p", { id: "account-checked", class: "muted" });
  check.addEventListener("click", () => verify(check, checked));

  const display = field("Display name", { id: "profile-display", value: session.display_name });
  const handle = field("Handle", { id: "profile-handle", value: session.handle });
  const save = el("button", { id: "profile-save", type: "submit" }, "Save profile");
  const saved = el("p", { id: "profile-saved", class: "muted" });
  const form = el("form", { id: "profile-form" }, display.row, handle.row, save, saved);
  form.addEventListener("submit", (event) => {
    event.preventDefault();
    saveProfile(session, display.input.value.trim(), handle.input.value.trim(), save, saved);
  });

  const status = el("span", { id: "account-realtime", class: "badge", "data-status": realtimeStatus },
                    "Realtime: " + realtimeStatus);
  const reconnect = el("button", { id: "realtime-connect", class: "secondary" }, "Connect again");
  reconnect.addEventListener("click", () => connectRealtime(reconnect));

  const signOut = el("button", { id: "signout", class: "secondary" }, "Sign out");
  signOut.addEventListener("click", async () => {
    try {
      if (realtimeId) await call("zarvel_realtime_close", { connectionId: realtimeId }).catch(() => {});
      await call("zarvel_clear_session", {}, signOut);
    } catch (_) {
      return;  // the sentence is shown beside the button
    }
    await refresh();
  });

  replace(root, el("div", { class: "columns" },
    el("div", { class: "card", id: "account-card" }, el("h2", {}, "Account"), facts, check, checked,
       el("h3", {}, "Realtime"), el("div", { class: "row" }, status, reconnect),
       el("h3", {}, "Session"), signOut),
    el("div", { class: "card" }, el("h2", {}, "Profile"), form)));
  verify(check, checked);
}

// Asks the Core who the stored session belongs to: shows that the stored token still works.
async function verify(button, out) {
  out.textContent = "Checking…";
  try {
    const me = await api("GET", "/v1/zarvel/me", null, button);
    const user = me && me.user ? me.user : {};
    out.textContent = "Zarvel Core knows this session: @" + user.handle +
                      (user.guest ? " (guest)" : "") + (user.email ? ", " + user.email : "");
  } catch (_) {
    out.textContent = "";
  }
}

async function saveProfile(session, displayName, handle, button, out) {
  out.textContent = "";
  let user;
  try {
    const reply = await api("PATCH", "/v1/zarvel/me", { display_name: displayName, handle }, button);
    user = reply && reply.user ? reply.user : null;
    if (!user) throw "Zarvel Core did not answer with the account";
    await call("zarvel_update_session_profile",
               { handle: user.handle, displayName: user.display_name, expectedUserId: session.user_id }, button);
  } catch (sentence) {
    showError(button, describe(sentence));
    return;
  }
  await refresh();
  const again = document.getElementById("profile-saved");
  if (again) again.textContent = "Saved.";
}

async function connectRealtime(button) {
  if (realtimeStatus === "connected" && !button) return;
  if (realtimeId && realtimeStatus === "connected")
    await call("zarvel_realtime_close", { connectionId: realtimeId }).catch(() => {});
  realtimeId = crypto.randomUUID();
  try {
    await call("zarvel_realtime_connect", { connectionId: realtimeId }, button);
  } catch (_) {
    // shown beside the button when there is one; the header badge keeps the last status
  }
}

export async function mount(container) {
  root = el("div", { id: "account" });
  container.append(root);
  listen("zarvel-realtime-status", (payload) => {
    if (!payload || payload.connectionId !== realtimeId) return;
    realtimeStatus = payload.status;
    publish("realtime", realtimeStatus);
    const badge = document.getElementById("account-realtime");
    if (badge) {
      badge.dataset.status = realtimeStatus;
      badge.textContent = "Realtime: " + realtimeStatus;
    }
  });
  await refresh();
}
