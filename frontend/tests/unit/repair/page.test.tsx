import { fireEvent, screen } from "@testing-library/react";
import { MemoryRouter } from "react-router-dom";
import { beforeAll, describe, expect, it, vi } from "vitest";

import { RepairPage } from "@/features/account";
import { loadEnglish, mount } from "../settings/page-fixture";

beforeAll(loadEnglish);

describe("repair page", () => {
  it("a run without a host fails and its button returns to the start", async () => {
    vi.spyOn(console, "error").mockImplementation(() => undefined);
    window.__TOLVANE_ACCOUNT_SETTINGS__ = { apiList: [] };
    mount(<MemoryRouter><RepairPage /></MemoryRouter>);
    fireEvent.click(await screen.findByTestId("repair-start"));
    expect((await screen.findByText("故障修复失败，请联系在线客服获取帮助（右上角客服图标）")).dataset.testid).toBe("repair-text");
    expect(screen.getAllByTestId("repair-line")[0].textContent).toMatch(/^\d\d:\d\d:\d\d开始修复$/);
    fireEvent.click(screen.getByTestId("repair-done"));
    expect(await screen.findByTestId("repair-start")).toBeTruthy();
    delete window.__TOLVANE_ACCOUNT_SETTINGS__;
  });
});
