import { failureText } from "../shared/status";

type Attrs = Record<string, string | number | boolean | ((e: Event) => void) | undefined>;

/** Makes an element: attributes ("on…" ones become listeners) and children. */
export function h<K extends keyof HTMLElementTagNameMap>(
  tag: K, attrs: Attrs = {}, ...children: (Node | string)[]
): HTMLElementTagNameMap[K] {
  const e = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs)) {
    if (v === undefined || v === false) continue;
    if (typeof v === "function") e.addEventListener(k.slice(2), v);
    else if (k === "text") e.textContent = String(v);
    else e.setAttribute(k, v === true ? "" : String(v));
  }
  e.append(...children);
  return e;
}

/**
 * Makes the children of `container` one element per item, in order, keyed:
 * an element whose key stays keeps its identity (and focus), so a list
 * refreshed four times a second can still be clicked.
 */
export function syncList<T>(
  container: HTMLElement, items: readonly T[], key: (item: T) => string,
  create: (item: T) => HTMLElement, update: (el: HTMLElement, item: T) => void,
): void {
  const old = new Map<string, HTMLElement>();
  for (const child of Array.from(container.children) as HTMLElement[])
    if (child.dataset.key !== undefined) old.set(child.dataset.key, child);
  let at: Element | null = container.firstElementChild;
  for (const item of items) {
    const k = key(item);
    let el = old.get(k);
    if (el) old.delete(k);
    else {
      el = create(item);
      el.dataset.key = k;
    }
    update(el, item);
    if (el !== at) container.insertBefore(el, at);
    else at = at.nextElementSibling;
  }
  for (const el of old.values()) el.remove();
}

/**
 * Runs a call started by `trigger`, disabling it meanwhile; a failure's
 * status message goes into `error` (cleared when the call succeeds).
 */
export async function act(trigger: HTMLElement, error: HTMLElement, call: () => Promise<unknown>): Promise<boolean> {
  const button = trigger as HTMLButtonElement;
  button.disabled = true;
  error.textContent = "";
  try {
    await call();
    return true;
  } catch (e) {
    error.textContent = failureText(e);
    return false;
  } finally {
    button.disabled = false;
  }
}

/** Replaces a select's options, keeping the chosen value when it remains. */
export function setOptions(select: HTMLSelectElement, options: readonly { value: string; label: string }[]): void {
  const chosen = select.value;
  const same = options.length === select.options.length &&
    options.every((o, i) => select.options[i].value === o.value && select.options[i].text === o.label);
  if (same) return;
  select.replaceChildren(...options.map((o) => h("option", { value: o.value, text: o.label })));
  if (options.some((o) => o.value === chosen)) select.value = chosen;
}
