// The panels' small toolkit: commands and events of the native side, the error sentence shown beside
// the control that caused it, a DOM builder that never parses markup, and a page-wide topic board
// through which panels share what they know (the signed-in session, the joined room).
//
// Every call goes through window.zarvel (assets/zarvel-client.js), the same path as any page.

const z = window.zarvel;

// The sentence of a failure. A Core error ("zarvel-error:" and its JSON object) shows its message.
export function describe(error) {
  const text = z ? z.describe(error) : String(error);
  const prefix = "zarvel-error:";
  if (text.startsWith(prefix)) {
    try {
      const core = JSON.parse(text.slice(prefix.length));
      if (core && typeof core.message === "string" && core.message) return core.message;
    } catch (_) {
      // not JSON: the sentence as it came
    }
  }
  return text;
}

// The error line that belongs to a control: the element after it with class "field-error", made on
// first use.
function errorLine(control) {
  const next = control.nextElementSibling;
  if (next && next.classList.contains("field-error")) return next;
  const line = document.createElement("div");
  line.className = "field-error";
  line.setAttribute("role", "alert");
  control.after(line);
  return line;
}

export function showError(control, error) {
  if (!control) return;
  errorLine(control).textContent = describe(error);
}

export function clearError(control) {
  if (!control) return;
  const next = control.nextElementSibling;
  if (next && next.classList.contains("field-error")) next.textContent = "";
}

// Calls a command. With a control: the control is disabled while the call runs, its error line is
// cleared first and shows the sentence when the call fails. Resolves with the command's value;
// rejects with the sentence.
export async function call(command, args, control) {
  if (control) {
    clearError(control);
    control.disabled = true;
  }
  try {
    if (!z) throw new Error("The native side of Zarvel is not reachable from this page");
    return await z.invoke(command, args === undefined ? {} : args);
  } catch (error) {
    const sentence = describe(error);
    showError(control, sentence);
    throw sentence;
  } finally {
    if (control) control.disabled = false;
  }
}

// Listens to a native event; handler(payload, eventName). Answers a function that stops listening.
export function listen(event, handler) {
  return z ? z.listen(event, handler) : () => {};
}

// Builds an element: el("button", {class: "secondary", onclick: f}, "Text", child…). Attributes
// starting with "on" become listeners; text children are text nodes (never markup); false, null and
// undefined children are skipped.
export function el(tag, attrs, ...children) {
  const node = document.createElement(tag);
  for (const [key, value] of Object.entries(attrs || {})) {
    if (value === undefined || value === null || value === false) continue;
    if (key.startsWith("on") && typeof value === "function") node.addEventListener(key.slice(2), value);
    else if (key === "class") node.className = value;
    else if (value === true) node.setAttribute(key, "");
    else node.setAttribute(key, String(value));
  }
  for (const child of children.flat()) {
    if (child === undefined || child === null || child === false) continue;
    node.append(child instanceof Node ? child : document.createTextNode(String(child)));
  }
  return node;
}

// A labelled input: returns {row, input}. attrs go to the input (id, type, placeholder, value…).
export function field(label, attrs) {
  const input = el("input", attrs);
  const row = el("div", { class: "field" }, el("label", { for: attrs.id }, label), input);
  return { row, input };
}

// Replaces a node's children.
export function replace(node, ...children) {
  node.replaceChildren();
  for (const child of children.flat())
    if (child !== undefined && child !== null && child !== false)
      node.append(child instanceof Node ? child : document.createTextNode(String(child)));
}

// The page's topic board. Known topics: "session" (the SessionInfo or null), "room" (the joined room
// {sessionId, …} or null), "tab" (the id of the shown tab). A subscriber gets the current value at
// once when there is one.
const topics = new Map();
const subscribers = new Map();

export function publish(topic, value) {
  topics.set(topic, value);
  for (const fn of subscribers.get(topic) || []) {
    try {
      fn(value);
    } catch (e) {
      console.error("[frontend] a subscriber of " + topic + " failed: " + describe(e));
    }
  }
}

export function subscribe(topic, fn) {
  if (!subscribers.has(topic)) subscribers.set(topic, new Set());
  subscribers.get(topic).add(fn);
  if (topics.has(topic)) fn(topics.get(topic));
  return () => subscribers.get(topic).delete(fn);
}

export function current(topic) {
  return topics.get(topic);
}

// Adds a panel's own style sheet (a file of frontend/, e.g. "/assets/clips.css") to the page once.
export function useStyles(href) {
  if (document.querySelector('link[rel="stylesheet"][href="' + CSS.escape(href) + '"]')) return;
  document.head.append(el("link", { rel: "stylesheet", href }));
}
