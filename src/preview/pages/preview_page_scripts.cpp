/*
 * Supplies the scripts that run inside a preview page to report readiness, adjust selection and
 * background, and pause or resume it. startupScript() joins those needed at page start, theme
 * first; the others act on a page that is already there. Marks on window and on the root element
 * let the installers and the background script run again without doubling their effect.
 */
#include "preview/pages/preview_page_scripts.h"

#include "preview/pages/page_text.h"
#include "preview/pages/preview_dismiss_script.h"
#include "preview/pages/preview_loading_theme.h"

namespace trevix {

std::string PreviewPageScripts::readinessProbe() {
  // Gives 0 while loading, 1 when ready, 2 after a failure and 3 for a stall. A startup marked
  // "blank" is ready as soon as it has a body, without waiting for the load to complete. The text
  // ends without a semicolon because readinessInstaller() puts it into a condition.
  return R"JS((function(){
var root=document.documentElement;
if(!root)return 0;
var loader=document.getElementById("trevix-preview-loading");
if((loader&&loader.getAttribute("data-failed"))||root.getAttribute("data-trevix-preview-loading")==="failed")return 2;
if(loader&&loader.getAttribute("data-stalled"))return 3;
if(root.getAttribute("data-trevix-preview-startup")==="blank"&&document.body&&!root.hasAttribute("data-trevix-preview-loading")&&!root.hasAttribute("data-trevix-preview-updating"))return 1;
if(loader||root.hasAttribute("data-trevix-preview-loading")||root.hasAttribute("data-trevix-preview-updating")||document.readyState!=="complete")return 0;
return 1;})())JS";
}

std::string PreviewPageScripts::readinessInstaller() {
  // Posts "ready" once and then stops watching; results 2 and 3 leave the observer on, so a page
  // that recovers is still reported. The attribute filter has to name each attribute the probe
  // reads, or a change to it could go unseen. The closing check() covers a page that is already
  // complete.
  return "(function(){if(window.trevixPreviewReadinessInstalled)return;"
         "window.trevixPreviewReadinessInstalled=true;var observer=null;"
         "function check(){if(" +
         readinessProbe() +
         "!==1)return;"
         R"JS(if(observer)observer.disconnect();
window.removeEventListener("load",check);
window.removeEventListener("flutter-first-frame",check);
var readiness=window.TrevixPreviewReadiness;
if(readiness&&typeof readiness.postMessage==="function")readiness.postMessage("ready");}
observer=new MutationObserver(check);
observer.observe(document,{childList:true,subtree:true,attributes:true,attributeFilter:["data-trevix-preview-loading","data-trevix-preview-updating","data-trevix-preview-startup","data-failed","data-stalled"]});
window.addEventListener("load",check);
window.addEventListener("flutter-first-frame",check);
check();})();)JS";
}

std::string PreviewPageScripts::selectionOverlayInstaller() {
  // The rules are worked out again at load and at the first frame, since the Flutter elements may
  // appear late. A repeated run swaps the touch guard instead of adding another. The guard cancels
  // a single touch inside a Flutter view unless an editable or interactive element is on its path;
  // it needs passive false, as preventDefault() has no effect in a passive listener.
  return R"JS((function(){
var base=":root{-webkit-touch-callout:none}input,textarea,[contenteditable=\"\"],[contenteditable=\"true\"],[contenteditable=\"plaintext-only\"]{-webkit-touch-callout:default;-webkit-user-select:text;user-select:text}";
var painted=":root{-webkit-user-select:none;user-select:none}";
function applyRules(){
var root=document.documentElement;
if(!root)return;
var style=document.getElementById("trevix-preview-selection-overlay");
if(!style){style=document.createElement("style");style.id="trevix-preview-selection-overlay";(document.head||root).appendChild(style);}
var paintsOwnSelection=!!window.$dartLoader||!!document.querySelector("flutter-view, flt-glass-pane");
var rules=paintsOwnSelection?base+painted:base;
if(style.textContent!==rules)style.textContent=rules;}
applyRules();
if(!window.trevixPreviewSelectionOverlayInstalled){
window.trevixPreviewSelectionOverlayInstalled=true;
window.addEventListener("DOMContentLoaded",applyRules,true);
window.addEventListener("load",applyRules,true);
window.addEventListener("flutter-first-frame",applyRules,true);}
if(typeof window.trevixPreviewSelectionTouchGuard==="function")window.removeEventListener("touchstart",window.trevixPreviewSelectionTouchGuard,true);
var interactive="input,textarea,select,option,button,a[href],label,form,iframe,video,audio,flt-platform-view";
var guard=function(event){
if(!event.cancelable||typeof window.PointerEvent!=="function"||!event.touches||event.touches.length!==1)return;
var path=typeof event.composedPath==="function"?event.composedPath():[];
var elements=[];
for(var i=0;i<path.length;i++){var node=path[i];if(node&&node.nodeType===1)elements.push(node);}
for(var j=0;j<elements.length;j++){if(elements[j].isContentEditable||elements[j].matches(interactive))return;}
for(var k=0;k<elements.length;k++){if(elements[k].matches("flutter-view,flt-glass-pane")){event.preventDefault();return;}}};
window.trevixPreviewSelectionTouchGuard=guard;
window.addEventListener("touchstart",guard,{capture:true,passive:false});
})();)JS";
}

// The colour goes beneath the page only: a page that paints its root or its body keeps its own
// background. The root holds the colour it was given, so that a later run (a new theme) first
// takes its own colour away before it looks at what the page paints.
std::string PreviewPageScripts::background(const std::string& color) {
  // The mark holds the colour as read back from the style, because the browser may spell it
  // differently: "#ffffff" comes back as "rgb(255, 255, 255)". If the root's colour no longer
  // equals the mark, something else has set it and it stays.
  return "(function(){var color=" + page_text::scriptString(color) +
         R"JS(,root=document.documentElement,mark="data-trevix-preview-background";
if(!root)return;
if(root.hasAttribute(mark)){if(root.style.backgroundColor===root.getAttribute(mark))root.style.backgroundColor="";root.removeAttribute(mark);}
function paints(element){if(!element)return false;var style=getComputedStyle(element);
return style.backgroundImage!=="none"||!/^(transparent|rgba\([^)]*,\s*0\))$/.test(style.backgroundColor);}
if(paints(root)||paints(document.body))return;
root.style.backgroundColor=color;root.setAttribute(mark,root.style.backgroundColor);})();)JS";
}

std::string PreviewPageScripts::resume() {
  // The resize events go first, so their handlers have run before the heartbeat client resets and
  // pings.
  return "window.dispatchEvent(new Event(\"resize\"));"
         "if(window.visualViewport)window.visualViewport.dispatchEvent(new Event(\"resize\"));"
         "window.dispatchEvent(new Event(\"trevix-code:resume-preview\"));";
}

std::string PreviewPageScripts::suspend() {
  // The heartbeat client aborts its request and sends no more until it is told to resume.
  return "window.dispatchEvent(new Event(\"trevix-code:suspend-preview\"));";
}

std::string PreviewPageScripts::cancelInteractions() {
  // The message is delivered after this script has ended, so its listeners run with the selection
  // already cleared.
  return "(function(){window.postMessage(\"trevix-code:cancel-interactions\",\"*\");"
         "try{window.blur();}catch(error){}"
         "var active=document.activeElement;if(active&&typeof "
         "active.blur===\"function\")active.blur();"
         "var selection=window.getSelection?window.getSelection():null;"
         "if(selection)selection.removeAllRanges();})();";
}

std::string PreviewPageScripts::startupScript(const Startup& startup) {
  // startup.theme must not be null. With restore set, a theme the page was handed earlier survives
  // a reload.
  std::string script =
      PreviewLoadingTheme::install(*startup.theme, startup.accent, /*restore=*/true) + "\n" +
      readinessInstaller() + "\n" + selectionOverlayInstaller();
  if (startup.dismissible) script += "\n" + PreviewDismissScript::source();
  // View insets alone install nothing; safe area insets without them go with default ones.
  if (startup.safeAreaInsets) {
    script += "\n" + PreviewViewportScript::install(
                         *startup.safeAreaInsets, startup.viewInsets.value_or(PreviewEdgeInsets{}));
  }
  return script;
}

}  // namespace trevix
