import "./main.css";

const catalogs = import.meta.glob("../../locales/*/*.json");
const root = document.getElementById("root");
if (root) root.textContent = `TolvaneVPN (${Object.keys(catalogs).length})`;
