// `loginState`: the sign-in lives in two account-store entries without a lifetime, the e-mail
// address and the service's authorization value; the client is signed in exactly while the latter
// is non-empty. The password is never kept.
import { accountStore } from "@/services/prefixed-store";
import { subscriptionImporter } from "@/features/account/api/subscription-importer";

/** The `data` of a sign-in or registration answer; its `sub_token` is not kept. */
export interface SignInData {
  api_auth?: string;
}

export const loginState = {
  isLogin(): boolean {
    const auth = accountStore.get<string>("login_api_auth");
    return typeof auth === "string" && auth !== "";
  },
  setEmail(email: string): void {
    accountStore.set("login_email", email);
  },
  getEmail(): string {
    const email = accountStore.get<string>("login_email");
    return typeof email === "string" ? email : "";
  },
  setApiAuth(auth: string): void {
    accountStore.set("login_api_auth", auth);
  },
  /** Keeps what an accepted sign-in or registration leaves: the address and the authorization value. */
  signIn(email: string, data: SignInData | null | undefined): void {
    loginState.setEmail(email);
    loginState.setApiAuth(String(data?.api_auth ?? ""));
  },
  /** Clears both entries and deletes the service profile in the background. */
  logout(): void {
    accountStore.set("login_email", null);
    accountStore.set("login_api_auth", null);
    void subscriptionImporter.deleteAllProfile().catch((e) => console.error("deleting the service profile failed:", e));
  },
};
