// The agent's code becomes the body of an async function in strict mode,
// called at once; its value, or what it threw, comes back as one JSON text.
// The encoder and String are taken before the agent's code runs, so the code
// cannot change how its result is written by replacing globals. The code
// goes where the marker line stands: after the directive and its line feed,
// and before a line feed that ends a trailing line comment of the code.
(async function (__serialize, __string) {
  try {
    const value = await (async function () {'use strict';
__TOVRIN_USER_CODE__
 })();
    if (value === undefined) return __serialize({ ok: true });
    return __serialize({ ok: true, value });
  } catch (error) {
    return __serialize({ ok: false, error: __string(error) });
  }
})(JSON.stringify.bind(JSON), String)
