import { fireEvent, render, screen, waitFor } from "@testing-library/react";
import { useState } from "react";
import { beforeAll, describe, expect, it } from "vitest";

import { CoreDialog } from "@/features/settings/components/CoreDialog";
import { ListTextEditor } from "@/features/settings/components/ListTextEditor";
import { loadEnglish, mount, notices } from "./page-fixture";

beforeAll(loadEnglish);

function Editor({ initial }: { initial: string }) {
  const [value, setValue] = useState(initial);
  return (
    <>
      <ListTextEditor value={value} separator=";" label="Bypass" placeholder="localhost" onChange={setValue} />
      <output data-testid="value">{value}</output>
    </>
  );
}

describe("ListTextEditor", () => {
  it("splits at commas, semicolons and line breaks; adding and deleting rewrite the value with the separator", () => {
    render(<Editor initial={"a.lan, b.lan;\nc.lan"} />);
    expect(screen.getAllByRole("button", { name: /\.lan$/ })).toHaveLength(3);
    const field = screen.getByPlaceholderText("localhost");
    fireEvent.change(field, { target: { value: "d.lan, e.lan" } });
    fireEvent.keyDown(field, { key: "Enter" });
    expect(screen.getByTestId("value").textContent).toBe("a.lan;b.lan;c.lan;d.lan;e.lan");
    expect((field as HTMLInputElement).value).toBe("");
    fireEvent.keyUp(screen.getByRole("button", { name: "b.lan" }), { key: "Delete" });
    expect(screen.getByTestId("value").textContent).toBe("a.lan;c.lan;d.lan;e.lan");
  });

  it("the add button is off while the field is blank; the advanced mode edits the text itself", () => {
    render(<Editor initial="" />);
    expect(screen.getByText("Empty")).toBeTruthy();
    expect((screen.getByRole("button", { name: "New" }) as HTMLButtonElement).disabled).toBe(true);
    fireEvent.click(screen.getByRole("button", { name: "list-mode" }));
    fireEvent.change(screen.getByRole("textbox"), { target: { value: "x;y" } });
    expect(screen.getByTestId("value").textContent).toBe("x;y");
  });
});

describe("core dialog", () => {
  it("choosing the current core does nothing; choosing the other changes it", async () => {
    let core = "zelto-mihomo-alpha";
    const { stub } = mount(<CoreDialog open onClose={() => undefined} />, {
      get_zelto_config: () => ({ clash_core: core }),
      change_clash_core: ({ clashCore }) => {
        core = clashCore as string;
        return "";
      },
      "plugin:mihomo|close_all_connections": () => null,
    });
    await waitFor(() => expect(screen.getByTestId("core-zelto-mihomo-alpha").className).toContain("Mui-selected"));
    fireEvent.click(screen.getByTestId("core-zelto-mihomo-alpha"));
    // The other core's change is the marker: a change the first click made would come before it.
    fireEvent.click(screen.getByTestId("core-zelto-mihomo"));
    await waitFor(() => expect(screen.getByTestId("core-zelto-mihomo").className).toContain("Mui-selected"));
    expect(stub.calls.filter((c) => c.command === "change_clash_core").map((c) => c.args)).toEqual([{ clashCore: "zelto-mihomo" }]);
  });

  it("a failure record answered by change_clash_core is shown and the current core stays", async () => {
    mount(<CoreDialog open onClose={() => undefined} />, {
      get_zelto_config: () => ({ clash_core: "zelto-mihomo" }),
      change_clash_core: () => ({ code: "CORE_CHANGE_FAILED", detail: "the alpha core did not start", operation: null }),
      "plugin:mihomo|close_all_connections": () => null,
    });
    await waitFor(() => expect(screen.getByTestId("core-zelto-mihomo").className).toContain("Mui-selected"));
    fireEvent.click(screen.getByTestId("core-zelto-mihomo-alpha"));
    await waitFor(() => expect(notices().some((n) => n.includes("the alpha core did not start"))).toBe(true));
    expect(screen.getByTestId("core-zelto-mihomo").className).toContain("Mui-selected");
  });
});
