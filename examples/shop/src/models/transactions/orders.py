from shop_models import Customer, Product
from velnor.transactions import transaction


@transaction(audit=True)
def place_order(customer: Customer, product: Product, quantity: int) -> dict:
    total = product.price * quantity
    return {
        "customer": customer.name,
        "product": product.title,
        "quantity": quantity,
        "total": round(total, 2),
    }
