// The one way pages are built: el(tag, attrs, ...children) sets attributes
// through setAttribute and text through text nodes, so names, notes and
// messages that come from the server or from machines never become markup.
// Shared by the console and the administrator's page; loaded before them.
(function () {
  'use strict';

  // attrs: null/undefined/false values are left out, true gives an empty
  // attribute; "on*" keys with functions become listeners; "dataset" is an
  // object of data-* values; "value" and "checked" set the live property.
  function el(tag, attrs, ...children) {
    const node = document.createElement(tag);
    if (attrs) {
      for (const [key, value] of Object.entries(attrs)) {
        if (value === undefined || value === null || value === false) continue;
        if (key.startsWith('on') && typeof value === 'function') {
          node.addEventListener(key.slice(2).toLowerCase(), value);
        } else if (key === 'dataset') {
          for (const [k, v] of Object.entries(value)) node.dataset[k] = v;
        } else if (key === 'value') {
          node.value = value;
        } else if (key === 'checked') {
          node.checked = !!value;
        } else {
          node.setAttribute(key, value === true ? '' : String(value));
        }
      }
    }
    append(node, children);
    return node;
  }

  // Children: nodes as they are, arrays flattened, null/undefined/false
  // skipped, anything else as text.
  function append(node, children) {
    for (const child of children) {
      if (child === null || child === undefined || child === false) continue;
      if (Array.isArray(child)) append(node, child);
      else if (child instanceof Node) node.appendChild(child);
      else node.appendChild(document.createTextNode(String(child)));
    }
    return node;
  }

  function clear(node) { while (node.firstChild) node.removeChild(node.firstChild); return node; }
  function fill(node, ...children) { clear(node); append(node, children); return node; }

  // A notice into a page's stack, gone after `ms`. At most three stand at
  // once (the oldest goes first): a quick run of changes would otherwise
  // stack them over the page.
  function showNotice(stack, item, ms) {
    while (stack.children.length >= 3) stack.firstElementChild.remove();
    stack.appendChild(item);
    setTimeout(() => item.remove(), ms);
  }

  window.orbDom = Object.freeze({ el, append, clear, fill, showNotice });
})();
