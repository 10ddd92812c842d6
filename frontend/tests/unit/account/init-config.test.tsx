import { act, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeAll, describe, expect, it, vi } from "vitest";

import { accountStore } from "@/services/prefixed-store";
import { InitConfigDialog } from "@/features/account";
import { loadEnglish } from "../settings/page-fixture";
import { stubFetch } from "./fetch-double";

beforeAll(loadEnglish);
afterEach(() => {
  vi.unstubAllGlobals();
  delete window.__TOLVANE_ACCOUNT_SETTINGS__;
});

const passing = () =>
  stubFetch((req) => (req.url.pathname === "/v2/config.php" ? { body: '{"app_name":"S"}' } : { body: '{"status":200,"data":{"app_url":"u"}}' }));

describe("first-start probe dialog", () => {
  it("closes by itself 3 seconds after a host passed, calling onClose once however often it is closed", async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    window.__TOLVANE_ACCOUNT_SETTINGS__ = { apiList: ["https://a.example.test"] };
    passing();
    const onClose = vi.fn();
    render(<InitConfigDialog onClose={onClose} />);
    await screen.findByText("窗口即将自动关闭。");
    expect(accountStore.get("api_host")).toBe("https://a.example.test");
    await act(() => vi.advanceTimersByTimeAsync(2_900));
    expect(onClose).not.toHaveBeenCalled();
    fireEvent.click(screen.getByRole("button", { name: "Close" }));
    await act(() => vi.advanceTimersByTimeAsync(200));
    expect(onClose).toHaveBeenCalledTimes(1);
  });

  it("with no host passing it says so, shows the close button and stores nothing", async () => {
    window.__TOLVANE_ACCOUNT_SETTINGS__ = { apiList: ["https://a.example.test", "https://b.example.test"] };
    stubFetch(() => ({ status: 503 }));
    const onClose = vi.fn();
    render(<InitConfigDialog onClose={onClose} />);
    await screen.findByText("初始化失败。");
    expect(screen.getByText("接口 2/2 基础检查失败")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Close" }));
    expect(onClose).toHaveBeenCalledTimes(1);
    expect(accountStore.get("api_host")).toBeNull();
  });
});
