/*
 * Supplies a page script that recognises a triple tap and asks the host to close the preview.
 */
#include "preview/pages/preview_dismiss_script.h"

namespace trevix {

std::string PreviewDismissScript::source() {
  // Listens on window in the capture phase, ahead of handlers on the page's elements. A second
  // finger, a cancelled pointer or a press that is too long or moves too far drops the series,
  // while a good tap that comes too late or too far away starts a new one at 1.
  return R"JS((function(){
if(window.trevixPreviewDismissInstalled)return;
window.trevixPreviewDismissInstalled=true;
var pointer=null,downX=0,downY=0,downAt=0,taps=0,lastAt=0,lastX=0,lastY=0;
function now(){return window.performance&&typeof performance.now==="function"?performance.now():Date.now();}
function reset(){pointer=null;taps=0;}
window.addEventListener("pointerdown",function(event){
if(!event.isPrimary){reset();return;}
pointer=event.pointerId;downX=event.clientX;downY=event.clientY;downAt=now();},true);
window.addEventListener("pointercancel",reset,true);
window.addEventListener("pointerup",function(event){
if(pointer===null||event.pointerId!==pointer)return;
var at=now();
pointer=null;
if(at-downAt>300||Math.hypot(event.clientX-downX,event.clientY-downY)>24.0){reset();return;}
if(taps>0&&at-lastAt<=500&&Math.hypot(event.clientX-lastX,event.clientY-lastY)<=48.0)taps+=1;else taps=1;
lastAt=at;lastX=event.clientX;lastY=event.clientY;
if(taps<3)return;
reset();
var dismiss=window.TrevixPreviewDismiss;
if(dismiss&&typeof dismiss.postMessage==="function")dismiss.postMessage("trevix-code:close-preview");
else if(window.parent&&window.parent!==window)window.parent.postMessage("trevix-code:close-preview","*");},true);
})();)JS";
}

}  // namespace trevix
