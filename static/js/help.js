// Help pages: one builder per language, each returning the whole page as HTML.
// Builders are hand-written prose; values from the context are escaped by the
// builder (help.escape) because the server address comes from the server.
(function () {
  'use strict';
  const builders = Object.create(null);
  function escape(value) {
    return String(value == null ? '' : value)
      .replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;')
      .replace(/"/g, '&quot;').replace(/'/g, '&#39;');
  }
  const help = {
    register(code, builder) { builders[code] = builder; },
    render(code, context) {
      const builder = builders[code] || builders.en || builders.ru;
      return builder ? builder(context || {}) : '';
    },
    escape,
    get registered() { return Object.keys(builders); },
  };
  Object.defineProperty(window, 'help', { value: help, writable: false });
})();
