/** The element with this id, typed as the caller knows it to be. */
export const byId = <T extends HTMLElement = HTMLElement>(id: string) => document.getElementById(id) as T;
