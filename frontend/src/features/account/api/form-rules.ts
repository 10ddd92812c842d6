// The checks the sign-in, registration and reset forms make before anything is sent. Each returns
// the translation key of the first failure, or null.

/** One or more characters that are neither white space nor "@", "@", such characters, ".", more. */
const EMAIL = /^[^\s@]+@[^\s@]+\.[^\s@]+$/;

export const MIN_PASSWORD = 8;

export const isEmail = (text: string) => EMAIL.test(text);

export function loginError(email: string, password: string): string | null {
  if (email === "") return "login.page.emailEmpty";
  if (!isEmail(email)) return "login.page.emailError";
  if (password.length < MIN_PASSWORD) return "login.page.passwordError";
  return null;
}

export function registerError(user: string, password: string, password2: string): string | null {
  if (user === "") return "register.page.validateEmpty";
  if (password.length < MIN_PASSWORD) return "register.page.validateLength";
  if (password !== password2) return "register.page.validatePassword2";
  return null;
}

export function sendCodeError(email: string): string | null {
  if (email === "") return "forget.page.emailEmpty";
  if (!isEmail(email)) return "forget.page.emailError";
  return null;
}

export function resetError(email: string, code: string, password: string, password2: string): string | null {
  const mail = sendCodeError(email);
  if (mail) return mail;
  if (code === "") return "forget.page.codeEmpty";
  if (password.length < MIN_PASSWORD) return "forget.page.passwordLengthError";
  if (password !== password2) return "forget.page.password2Error";
  return null;
}
