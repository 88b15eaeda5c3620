#pragma once

// Functions the stand-in runs inside pages. Each is a JavaScript function
// expression; callers apply it to JSON arguments.

namespace tovrin_mcp::dev_peer::chromium::scripts {

// (kind, selector, flags) -> the content of the page (or of the first
// element the selector finds; "" when none; {invalid: true} for a selector
// that does not parse): kind 1 markdown (flags bit 1
// keeps links as [text](url), bit 2 images as ![alt](src)), 2 the visible
// text, 3 the links as "[text](url)" lines.
inline constexpr const char* kContent = R"js((kind, selector, flags) => {
  let root;
  try {
    root = selector ? document.querySelector(selector) : (document.body || document.documentElement);
  } catch (e) {
    return {invalid: true};
  }
  if (!root) return '';
  const one = (s) => (s || '').replace(/\s+/g, ' ').trim();
  if (kind === 2) return root.innerText || '';
  if (kind === 3) {
    const links = root.matches && root.matches('a[href]') ? [root] : [];
    links.push(...root.querySelectorAll('a[href]'));
    return links.map((a) => '[' + one(a.innerText || a.textContent) + '](' + a.href + ')\n').join('');
  }
  const skip = new Set(['SCRIPT', 'STYLE', 'NOSCRIPT', 'TEMPLATE', 'HEAD', 'SVG']);
  const out = [];
  const inline = (node) => {
    if (node.nodeType === Node.TEXT_NODE) return node.textContent.replace(/\s+/g, ' ');
    if (node.nodeType !== Node.ELEMENT_NODE || skip.has(node.tagName)) return '';
    if (node.tagName === 'BR') return '\n';
    if (node.tagName === 'IMG') return (flags & 4) ? '![' + one(node.alt) + '](' + node.src + ')' : '';
    const inner = Array.from(node.childNodes).map(inline).join('');
    if (node.tagName === 'A' && node.href && (flags & 2)) return '[' + one(inner) + '](' + node.href + ')';
    if (node.tagName === 'STRONG' || node.tagName === 'B') return one(inner) ? '**' + one(inner) + '**' : '';
    if (node.tagName === 'EM' || node.tagName === 'I') return one(inner) ? '*' + one(inner) + '*' : '';
    if (node.tagName === 'CODE') return '`' + inner + '`';
    return inner;
  };
  const block = (node) => {
    if (node.nodeType === Node.TEXT_NODE) {
      const t = one(node.textContent);
      if (t) out.push(t);
      return;
    }
    if (node.nodeType !== Node.ELEMENT_NODE || skip.has(node.tagName)) return;
    const style = getComputedStyle(node);
    if (style.display === 'none' || style.visibility === 'hidden') return;
    const tag = node.tagName;
    if (/^H[1-6]$/.test(tag)) { out.push('#'.repeat(Number(tag[1])) + ' ' + one(inline(node))); return; }
    if (tag === 'P' || tag === 'LABEL' || tag === 'BUTTON' || tag === 'SUMMARY') {
      const t = one(inline(node));
      if (t) out.push(t);
      return;
    }
    if (tag === 'LI') { out.push('- ' + one(inline(node))); return; }
    if (tag === 'PRE') { out.push('```\n' + node.innerText + '\n```'); return; }
    if (tag === 'BLOCKQUOTE') { out.push('> ' + one(inline(node))); return; }
    if (tag === 'IMG' || tag === 'A') { const t = one(inline(node)); if (t) out.push(t); return; }
    if (tag === 'INPUT' || tag === 'TEXTAREA' || tag === 'SELECT') {
      const name = one(node.labels && node.labels[0] ? node.labels[0].innerText : (node.name || ''));
      if (node.type === 'checkbox' || node.type === 'radio') out.push((node.checked ? '[x] ' : '[ ] ') + name);
      else if (node.type !== 'hidden' && node.type !== 'submit') out.push(name + ': ' + (node.value || ''));
      return;
    }
    if (tag === 'TR') {
      out.push('| ' + Array.from(node.cells).map((c) => one(inline(c))).join(' | ') + ' |');
      return;
    }
    for (const child of node.childNodes) block(child);
  };
  block(root);
  return out.join('\n\n') + (out.length ? '\n' : '');
})js";

// (condition, needle, timeoutMs) -> {found, elapsed} ({invalid: true} for a
// selector that does not parse): waits in the page until
// its text contains the needle (condition 2) or the selector matches
// (condition 3), watching the document for changes.
inline constexpr const char* kWait = R"js((condition, needle, timeout) => new Promise((resolve) => {
  const start = performance.now();
  if (condition === 3) {
    try {
      document.querySelector(needle);
    } catch (e) {
      return resolve({invalid: true});
    }
  }
  const test = () => {
    try {
      if (condition === 2) return !!document.body && document.body.innerText.includes(needle);
      return document.querySelector(needle) !== null;
    } catch (e) {
      return false;
    }
  };
  let observer = null;
  let timer = null;
  const finish = (found) => {
    if (observer) observer.disconnect();
    if (timer) clearTimeout(timer);
    resolve({found, elapsed: Math.max(0, Math.round(performance.now() - start))});
  };
  if (test()) return finish(true);
  observer = new MutationObserver(() => { if (test()) finish(true); });
  observer.observe(document, {subtree: true, childList: true, characterData: true, attributes: true});
  timer = setTimeout(() => finish(test()), timeout);
}))js";

// Called on an element: whether text can be typed into it, and clears it
// first when `clear` is true.
inline constexpr const char* kPrepareTyping = R"js(function (clear) {
  const textual = ['text', 'search', 'email', 'url', 'tel', 'password', 'number', 'date', 'time',
                   'datetime-local', 'month', 'week', ''];
  const editable = (this.tagName === 'INPUT' && textual.includes((this.getAttribute('type') || '').toLowerCase()))
    || this.tagName === 'TEXTAREA' || this.isContentEditable;
  if (!editable || this.disabled || this.readOnly) return false;
  this.focus();
  if (clear) {
    if (this.isContentEditable) this.textContent = '';
    else this.value = '';
    this.dispatchEvent(new Event('input', {bubbles: true}));
  }
  return true;
})js";

// Called on a select element: chooses the option whose value is `choice`,
// else the first whose label is, as a user's choice does (input, then
// change); false when none is.
inline constexpr const char* kSelect = R"js(function (choice) {
  if (this.tagName !== 'SELECT' || this.disabled) return false;
  const options = Array.from(this.options);
  const option = options.find((o) => o.value === choice) ||
    options.find((o) => o.label === choice || o.text.trim() === choice);
  if (!option) return false;
  this.value = option.value;
  this.dispatchEvent(new Event('input', {bubbles: true}));
  this.dispatchEvent(new Event('change', {bubbles: true}));
  return true;
})js";

// Called on a field with the text of a fill and the state it names (null
// when it names none): how the fill sets it, or "" when it cannot. "text"
// types into it, "check" sets its checked state (checkboxes, radios and
// their ARIA forms; a radio is only ever turned on), "select" chooses an
// option, "value" sets the value of a field typing does not fill (dates,
// times, colours, ranges) when the field keeps that value.
inline constexpr const char* kFieldPlan = R"js(function (text, state) {
  if (this.disabled || this.readOnly) return '';
  const role = this.getAttribute('role');
  const type = (this.getAttribute('type') || '').toLowerCase();
  if (this.tagName === 'SELECT') {
    const options = Array.from(this.options);
    return options.some((o) => o.value === text || o.label === text || o.text.trim() === text) ? 'select' : '';
  }
  const input = this.tagName === 'INPUT';
  if ((input && (type === 'checkbox' || type === 'radio')) || role === 'checkbox' || role === 'switch' ||
      role === 'radio') {
    if (state === null) return '';
    const radio = type === 'radio' || role === 'radio';
    const checked = input ? this.checked : this.getAttribute('aria-checked') === 'true';
    return radio && !state && checked ? '' : 'check';
  }
  if (input && ['date', 'time', 'datetime-local', 'month', 'week', 'color', 'range'].includes(type)) {
    const probe = document.createElement('input');
    probe.type = type;
    for (const name of ['min', 'max', 'step']) {
      if (this.hasAttribute(name)) probe.setAttribute(name, this.getAttribute(name));
    }
    probe.value = text;
    return probe.value === text ? 'value' : '';
  }
  const textual = ['text', 'search', 'email', 'url', 'tel', 'password', 'number', ''];
  const editable = (input && textual.includes(type)) || this.tagName === 'TEXTAREA' || this.isContentEditable;
  return editable ? 'text' : '';
})js";

// Called on a checkable field: brings it to `state` the way a user's click
// does (click, input and change events; the page may refuse); whether it
// ends there.
inline constexpr const char* kSetChecked = R"js(function (state) {
  const input = this.tagName === 'INPUT';
  const checked = () => input ? this.checked : this.getAttribute('aria-checked') === 'true';
  if (checked() !== state) this.click();
  return checked() === state;
})js";

// Called on a field typing does not fill: sets its value with the events a
// user's choice fires (input, then change); whether the field kept it.
inline constexpr const char* kSetValue = R"js(function (value) {
  this.focus();
  this.value = value;
  this.dispatchEvent(new Event('input', {bubbles: true}));
  this.dispatchEvent(new Event('change', {bubbles: true}));
  return this.value === value;
})js";

// An object watching for the page's next dragstart (as a remote object);
// kDragStarted, called on it, ends the watch and tells whether a drag
// started that the page did not cancel.
inline constexpr const char* kDragWatch = R"js((() => {
  const watch = {event: null};
  const seen = (event) => { watch.event = event; };
  addEventListener('dragstart', seen, true);
  watch.stop = () => removeEventListener('dragstart', seen, true);
  return watch;
})())js";

inline constexpr const char* kDragStarted = R"js(function () {
  this.stop();
  return this.event !== null && !this.event.defaultPrevented;
})js";

// Called on an element: null when it cannot be checked, else whether it is.
inline constexpr const char* kCheckedState = R"js(function () {
  const role = this.getAttribute('role');
  if (this.tagName === 'INPUT' && (this.type === 'checkbox' || this.type === 'radio')) {
    return this.disabled ? null : this.checked;
  }
  if (role === 'checkbox' || role === 'switch' || role === 'radio') return this.getAttribute('aria-checked') === 'true';
  return null;
})js";

// Clears the focused field (typing at a point with `clear`).
inline constexpr const char* kClearFocused = R"js((() => {
  const el = document.activeElement;
  if (!el) return false;
  if (el.isContentEditable) el.textContent = '';
  else if ('value' in el) el.value = '';
  else return false;
  el.dispatchEvent(new Event('input', {bubbles: true}));
  return true;
})())js";

}  // namespace tovrin_mcp::dev_peer::chromium::scripts
