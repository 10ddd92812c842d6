import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { MemoryRouter, Route, Routes } from "react-router-dom";
import { afterEach, beforeAll, describe, expect, it, vi } from "vitest";

import { accountStore } from "@/services/prefixed-store";
import { isEmail, loginError, registerError, resetError } from "@/features/account/api/form-rules";
import { ForgetPage, LoginPage, RegisterPage } from "@/features/account";
import { loadEnglish } from "../settings/page-fixture";
import { stubFetch } from "./fetch-double";

beforeAll(loadEnglish);
afterEach(() => vi.unstubAllGlobals());

describe("form checks", () => {
  it("the e-mail format wants one at sign with a full stop after it and no white space", () => {
    const table: [string, boolean][] = [
      ["user@mail.example", true],
      ["a.b@c.d", true],
      ["user@sub.mail.co", true],
      ["user@localhost", false],
      ["user.name@localhost", false],
      ["us er@mail.example", false],
      ["user@mail.example ", false],
      ["user@@mail.example", false],
      ["user@mail@example.com", false],
      ["@mail.example", false],
      ["user@.", false],
    ];
    for (const [text, want] of table) expect([text, isEmail(text)]).toEqual([text, want]);
  });

  it("a 7-character password is refused and 8 pass, in each form, after the earlier checks", () => {
    expect(loginError("u@x.io", "1234567")).toBe("login.page.passwordError");
    expect(loginError("u@x.io", "12345678")).toBeNull();
    expect(loginError("", "1")).toBe("login.page.emailEmpty");
    expect(loginError("u@x", "12345678")).toBe("login.page.emailError");
    expect(registerError("u", "1234567", "1234567")).toBe("register.page.validateLength");
    expect(registerError("u", "12345678", "12345679")).toBe("register.page.validatePassword2");
    expect(registerError("", "1", "2")).toBe("register.page.validateEmpty");
    expect(registerError("u", "12345678", "12345678")).toBeNull();
    expect(resetError("u@x.io", "", "1", "1")).toBe("forget.page.codeEmpty");
    expect(resetError("u@x.io", "42", "1234567", "1234567")).toBe("forget.page.passwordLengthError");
    expect(resetError("u@x.io", "42", "12345678", "1234567x")).toBe("forget.page.password2Error");
    expect(resetError("u@x.io", "42", "12345678", "12345678")).toBeNull();
  });
});

function at(path: string) {
  render(
    <MemoryRouter initialEntries={[path]}>
      <Routes>
        <Route path="/login" element={<LoginPage />} />
        <Route path="/register" element={<RegisterPage />} />
        <Route path="/forget" element={<ForgetPage />} />
        <Route path="/user" element={<p>user centre</p>} />
        <Route path="/repair" element={<p>repair page</p>} />
      </Routes>
    </MemoryRouter>,
  );
}
const type = (id: string, value: string) => fireEvent.change(screen.getByTestId(id), { target: { value } });

describe("account pages", () => {
  it("without an API host each page alerts and leads to the repair page without a request", async () => {
    const { sent } = stubFetch();
    const alert = vi.spyOn(window, "alert").mockImplementation(() => undefined);
    for (const path of ["/login", "/register", "/forget"]) {
      at(path);
      await screen.findByText("repair page");
      cleanup();
    }
    expect(alert.mock.calls).toEqual([["API error; please resolve the issue"], ["API error; please resolve the issue"], ["API error; please resolve the issue"]]);
    expect(sent).toEqual([]);
  });

  it("a sign-in keeps the address and the authorization value and nothing else", async () => {
    accountStore.set("api_host", "https://api.example.test");
    const { sent } = stubFetch(() => ({ body: JSON.stringify({ status: 200, message: "welcome", data: { api_auth: "AUTH-1", sub_token: "S" } }) }));
    at("/login");
    type("login-email", "ann@mail.example");
    type("login-password", "1234567");
    fireEvent.click(screen.getByRole("button", { name: "Sign in" }));
    await screen.findByText("The password must have at least 8 characters");
    expect(sent).toEqual([]);
    type("login-password", "12345678");
    expect(screen.queryByText("The password must have at least 8 characters")).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "Sign in" }));
    await screen.findByText("user centre");
    expect([...new URLSearchParams(sent[0].body!)]).toEqual([["email", "ann@mail.example"], ["password", "12345678"]]);
    const kept = Object.keys(localStorage).filter((k) => k.startsWith("tolvanevpn:")).sort();
    expect(kept).toEqual(["tolvanevpn:api_host", "tolvanevpn:login_api_auth", "tolvanevpn:login_email"]);
    expect(accountStore.get("login_api_auth")).toBe("AUTH-1");
    expect(JSON.stringify(localStorage)).not.toContain("12345678");
  });

  it("a refused sign-in shows the service's message, a missing answer the unknown error", async () => {
    accountStore.set("api_host", "https://api.example.test");
    let reply: { status?: number; body?: string } = { body: JSON.stringify({ status: 400, message: "密码错误", data: null }) };
    stubFetch(() => reply);
    at("/login");
    type("login-email", "ann@mail.example");
    type("login-password", "12345678");
    fireEvent.click(screen.getByRole("button", { name: "Sign in" }));
    await screen.findByText("密码错误");
    reply = { status: 502 };
    fireEvent.click(screen.getByRole("button", { name: "Sign in" }));
    await screen.findByText("未知错误");
    expect(accountStore.get("login_api_auth")).toBeNull();
  });

  it("registration sends the user name, an at sign and the first listed domain with an empty code", async () => {
    accountStore.set("api_host", "https://api.example.test");
    const { sent } = stubFetch((req) =>
      req.method === "GET"
        ? { body: JSON.stringify({ status: 200, data: { email_whitelist_suffix: ["mail.example", "post.example"] } }) }
        : { body: JSON.stringify({ status: 200, message: "ok", data: { api_auth: "A" } }) },
    );
    at("/register");
    await waitFor(() => expect(screen.getByTestId("register-domain").textContent).toBe("@mail.example"));
    type("register-user", "bob");
    type("register-password", "12345678");
    type("register-password2", "12345678");
    fireEvent.click(screen.getByRole("button", { name: "Register" }));
    await screen.findByText("user centre");
    const post = sent.find((s) => s.method === "POST")!;
    expect([...new URLSearchParams(post.body!)]).toEqual([["email", "bob@mail.example"], ["password", "12345678"], ["invite_code", ""]]);
    expect(accountStore.get("login_email")).toBe("bob@mail.example");
  });

  it("a sent code disables its button for 60 seconds, counting down", async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    accountStore.set("api_host", "https://api.example.test");
    const { sent } = stubFetch(() => ({ body: JSON.stringify({ status: 200, message: "sent", data: null }) }));
    at("/forget");
    fireEvent.click(screen.getByTestId("forget-send"));
    await screen.findByText("Enter your e-mail address");
    expect(sent).toEqual([]);
    type("forget-email", "ann@mail.example");
    fireEvent.click(screen.getByTestId("forget-send"));
    await screen.findByText("The code has been sent");
    const button = screen.getByTestId("forget-send") as HTMLButtonElement;
    expect(button.textContent).toBe("Resend in 60s");
    expect(button.disabled).toBe(true);
    // The countdown's ticks update the page: each second passes inside act.
    const tick = () => act(() => vi.advanceTimersByTimeAsync(1000));
    await tick();
    await waitFor(() => expect(button.textContent).toBe("Resend in 59s"));
    for (let i = 0; i < 59; i++) await tick();
    await waitFor(() => expect(button.textContent).toBe("Send code"));
    expect(button.disabled).toBe(false);
    expect(sent).toHaveLength(1);
  });
});
