// Types of the catalogue check (check-catalogues.mjs) for the unit tests.
export function tokensOf(text: string): string[];
export function checkCatalogues(dir: string): string[];
