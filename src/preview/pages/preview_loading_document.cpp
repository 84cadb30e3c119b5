/*
 * Assembles the shared loading page from a theme script, a style sheet and the status markup.
 * Colours come in two layers of CSS variables: the style sheet holds the built-in light and dark
 * ones under a default prefix, and the theme script sets the applied ones on the root element,
 * where they win. The script stands before the markup, so a theme handed over is in place when the
 * page is drawn.
 */
#include "preview/pages/preview_loading_document.h"

#include "preview/pages/page_text.h"
#include "preview/pages/preview_loading_theme.h"
#include "shell/texts/user_texts.h"

#include <string_view>

namespace trevix {

namespace {

// A colour of the page: the applied one, else the built-in default.
std::string loadingColor(std::string_view name) {
  // "accent" gives "var(--trevix-preview-accent,var(--trevix-preview-default-accent))".
  return "var(--trevix-preview-" + std::string(name) + ",var(--trevix-preview-default-" +
         std::string(name) + "))";
}

}  // namespace

std::string PreviewLoadingDocument::themeScript() {
  // A theme must hold "#" and six hex digits under all ten names, otherwise it is refused whole;
  // the names have to match PreviewLoadingTheme::colors(). The value already on window is tried
  // first, then the address, then session storage, and text that does not parse is passed over.
  // Applying a theme stores it for the next page load and rewrites the address only where the
  // parameter is already present. The listener is added once and heeds only the parent frame.
  return R"JS((function(){
var names=["background","foreground","secondary","accent","middle","inner","core","track","glow","surface"];
function complete(value){
if(!value||typeof value!=="object")return false;
for(var i=0;i<names.length;i++){var color=value[names[i]];if(typeof color!=="string"||!/^#[0-9a-f]{6}$/i.test(color))return false;}
return true;}
function apply(value){
if(!complete(value))return false;
var root=document.documentElement;
if(root){for(var i=0;i<names.length;i++)root.style.setProperty("--trevix-preview-"+names[i],value[names[i]]);}
window.trevixPreviewLoadingTheme=value;
var json=JSON.stringify(value);
try{window.sessionStorage.setItem("trevixPreviewTheme",json);}catch(error){}
try{var url=new URL(location.href);if(url.searchParams.has("trevixPreviewTheme")){url.searchParams.set("trevixPreviewTheme",json);history.replaceState(history.state,"",url.href);}}catch(error){}
return true;}
window.trevixApplyPreviewTheme=apply;
var supplied=null,saved=null;
try{var parameter=new URL(location.href).searchParams.get("trevixPreviewTheme");if(parameter)supplied=JSON.parse(parameter);}catch(error){}
try{var stored=window.sessionStorage.getItem("trevixPreviewTheme");if(stored)saved=JSON.parse(stored);}catch(error){}
if(!apply(window.trevixPreviewLoadingTheme)&&!apply(supplied))apply(saved);
if(!window.trevixPreviewThemeListener){
window.trevixPreviewThemeListener=function(event){
if(window.parent===window||event.source!==window.parent)return;
var data=event.data;
if(data&&typeof data==="object"&&data.type==="trevixPreviewTheme")apply(data.colors);};
window.addEventListener("message",window.trevixPreviewThemeListener);}
})();)JS";
}

std::string PreviewLoadingDocument::defaults(const AppThemeData& theme) {
  std::string declarations = PreviewLoadingTheme::variables(theme);
  const std::string_view prefix = "--trevix-preview-";
  std::string replaced;
  std::size_t from = 0;
  for (std::size_t at = declarations.find(prefix); at != std::string::npos;
       at = declarations.find(prefix, from)) {
    // "--trevix-preview-accent:#112233;" becomes "--trevix-preview-default-accent:#112233;". The
    // search runs on the original text and goes on behind the prefix, so an inserted prefix is not
    // found again.
    replaced += declarations.substr(from, at - from) + "--trevix-preview-default-";
    from = at + prefix.size();
  }
  return replaced + declarations.substr(from);
}

std::string PreviewLoadingDocument::style() {
  // :host beside :root makes the variables work in a shadow root too. The dark block must follow
  // the light one, since at equal weight the later rule wins. The dashes depend on the radii in
  // content(): radius 60 has a circumference of 376.99, of which 245.04 is 65%, and radius 45 has
  // 282.74, of which 91.89 is 32.5%. A gap as long as the circle keeps a second dash from showing.
  return ":root,:host{" + defaults(*AppThemeData::light()) +
         "}@media (prefers-color-scheme:dark){:root,:host{" + defaults(*AppThemeData::dark()) +
         "}}"
         "main{box-sizing:border-box;display:flex;flex-direction:column;align-items:center;"
         "justify-content:center;position:fixed;inset:0;padding:24px;text-align:center;"
         "font:15px/1.5 -apple-system,BlinkMacSystemFont,system-ui;background:" +
         loadingColor("background") + ";color:" + loadingColor("secondary") +
         "}"
         ".identity{margin:24px 0 10px;color:" +
         loadingColor("foreground") +
         ";font-size:24px;letter-spacing:1px}"
         "p{margin:0;max-width:320px;min-height:64px}"
         ".spinner{position:relative;width:136px;height:136px;flex:none;"
         "background:radial-gradient(circle," +
         loadingColor("glow") +
         ",transparent 64%)}"
         ".spinner svg{width:100%;height:100%;overflow:visible}"
         ".track{fill:none;stroke:" +
         loadingColor("track") +
         ";stroke-width:2.25}"
         ".orbit{fill:none;stroke-width:2.25;stroke-linecap:round;transform-origin:68px 68px;"
         "animation:trevix-orbit 2.8s linear infinite}"
         ".outer{stroke:" +
         loadingColor("accent") +
         ";stroke-dasharray:245.04 376.99}"
         ".inner{stroke:" +
         loadingColor("inner") +
         ";stroke-dasharray:91.89 282.74;animation-duration:2.55s}"
         "@keyframes trevix-orbit{to{transform:rotate(360deg)}}"
         "@media (prefers-reduced-motion:reduce){.orbit{animation:none}}"
         "button{font:inherit;padding:12px 24px;border:1px solid color-mix(in srgb," +
         loadingColor("accent") +
         " 12%,transparent);border-radius:24px;background:" + loadingColor("surface") +
         ";color:" + loadingColor("foreground") +
         ";cursor:pointer}"
         "[hidden]{display:none!important}";
}

std::string PreviewLoadingDocument::content() {
  const std::string title =
      page_text::html(page_text::resolved(localized(PreviewLaunchString::title)));
  // The status line starts empty and the button hidden and unlabelled. The gateway's scripts find
  // them by id and the spinner by class, so these names must stay as they are.
  return "<script>" + themeScript() + "</script><style>" + style() +
         "</style><main role=\"status\" aria-live=\"polite\">"
         "<div class=\"spinner\" aria-hidden=\"true\"><svg viewBox=\"0 0 136 136\">"
         "<circle class=\"track\" cx=\"68\" cy=\"68\" r=\"60\"></circle>"
         "<circle class=\"track\" cx=\"68\" cy=\"68\" r=\"45\"></circle>"
         "<circle class=\"orbit outer\" cx=\"68\" cy=\"68\" r=\"60\"></circle>"
         "<circle class=\"orbit inner\" cx=\"68\" cy=\"68\" r=\"45\"></circle>"
         "<circle cx=\"68\" cy=\"68\" r=\"7\" style=\"fill:" +
         loadingColor("core") +
         "\"></circle></svg></div>"
         "<div class=\"identity\">" +
         title +
         "</div><p id=\"status\"></p>"
         "<button id=\"retry\" type=\"button\" hidden></button></main>";
}

}  // namespace trevix
