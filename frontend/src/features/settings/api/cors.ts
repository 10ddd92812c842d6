// The controller's CORS origins: the three the program always needs (the web view's own origin in
// its custom-scheme and http forms, and the development server) are shown apart and added on save.
export const ALWAYS_INCLUDED_ORIGINS = ["tolvane://localhost", "http://tolvane.localhost", "http://localhost:3000"];

export interface CorsForm {
  allowPrivateNetwork: boolean;
  origins: string[];
}

export function corsFormFrom(runtime: Record<string, unknown> | undefined): CorsForm {
  const cors = (runtime?.["external-controller-cors"] ?? {}) as Record<string, unknown>;
  const always = new Set(ALWAYS_INCLUDED_ORIGINS);
  const origins = Array.isArray(cors["allow-origins"]) ? (cors["allow-origins"] as unknown[]) : [];
  return {
    allowPrivateNetwork: cors["allow-private-network"] !== false,
    origins: origins.filter((o): o is string => typeof o === "string" && !always.has(o.trim())),
  };
}

/** The core key as it is sent: typed origins then the always-included ones, each once, no blanks. */
export function corsPatch(form: CorsForm) {
  const seen = new Set<string>();
  const origins: string[] = [];
  for (const o of [...form.origins, ...ALWAYS_INCLUDED_ORIGINS]) {
    const v = o.trim();
    if (v === "" || seen.has(v)) continue;
    seen.add(v);
    origins.push(v);
  }
  return { "external-controller-cors": { "allow-private-network": form.allowPrivateNetwork, "allow-origins": origins } };
}
