import "./index-BLBVGZDW.js";
console.log("chunk");
