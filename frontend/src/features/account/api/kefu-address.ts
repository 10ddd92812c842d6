// The customer-service page's address: the service's link with "{$email}" filled in, the stored
// address when signed in and a guest identity otherwise. The page loads it into a frame of the
// window, so only an http(s) address is taken; any other falls back to the built-in link.
import { accountSettings } from "@/features/account/api/account-settings";

const isWebAddress = (text: string) => {
  try {
    const url = new URL(text);
    return url.protocol === "http:" || url.protocol === "https:";
  } catch {
    return false;
  }
};

export function kefuAddress(link: string, signedIn: boolean, email: string, now = Date.now()): string {
  const who = signedIn ? email : `guest_${now}@${accountSettings().guestMailDomain}`;
  const fill = (text: string) => text.split("{$email}").join(encodeURIComponent(who));
  const filled = fill(link);
  return isWebAddress(filled) ? filled : fill(accountSettings().kefuUrl);
}
